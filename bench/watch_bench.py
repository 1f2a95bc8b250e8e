#!/usr/bin/env python3
"""The watch's figures on this machine, each against a baseline of the same run of the script.

  watch_bench.py [--qjscan BIN] [--only NAME]... [options] LIBRARY [BIG]

LIBRARY is a library tree the script may add files to and remove them from again (a copy of
gen_library.py's `--dirs 1000 --media 10 --companions 3`, about 41,000 files, for the first five
figures; the presets small and large for the rescan figures); BIG, for the set-up figure, a tree
of many folders (`--dirs 100000 --media 1 --companions 0`, about 118,000). Nothing else is
written into either: the playlist goes to a scratch folder, and every file the script makes in
LIBRARY is removed again before it ends.

  latency  from a new file's name to the new playlist in place, the median of 20, warm: the
           2 s of quiet the watch waits for, and what the rescan and write take after it
  idle     processor time of a watch that sees no change for 60 s
  setup    the first scan of a watch (every folder watched) over a plain run, median of 5
  soak     resident memory, descriptors and threads after 1,000 rescans that replaced the
           playlist, against after 10
  copy     processor time of a watch while a file of 1 GiB is written into the library in
           4 KiB writes, as a copy in progress is

What a rescan costs, run only when named with --only:

  latency6 from a new media file's name to the new playlist in place, files 6 s apart, the
           median and range of 10
  latency1 the same with files 1 s apart: a burst that keeps arriving while a rescan runs
  rescan   wall and processor time of one rescan after one new file, of --runs
  nochange wall and processor time of a rescan asked for with SIGHUP that finds no change
  memory   resident memory after the first scan and a while later without a change, and after
           1 and --memory-rescans rescans that each replaced the playlist
  churn    a new file every 100 ms for --churn-seconds: how many rescans, and how long a file
           waits for its playlist
"""

import argparse
import os
import re
import select
import signal
import statistics
import subprocess
import sys
import tempfile
import time

SUMMARY_END = b"https://qjplayer.net\n"
REPLACED = b"playlist replaced:"
NO_CHANGE = b"rescanned: no change"
# The first line after the first scan's summary: the watch is set up and waits for changes.
READY = (b"watching ", b"rescanning every ")
# The net change of the items in a replaced line, "100001 items (+1)"; none where they did not move.
ITEMS = re.compile(rb" items(?: \(\+?(-?\d+)\))?")
QUIET = 2.0  # the quiet the watch waits for after a change before it rescans
TICK = os.sysconf("SC_CLK_TCK")


def hear_hangups():
    # A watch keeps SIGHUP ignored where it was started so (nohup, some service managers): the
    # script, run under nohup, would then ask for rescans that never come.
    signal.signal(signal.SIGHUP, signal.SIG_DFL)


class Watch:
    """A watch running in the background, its standard output read line by line."""

    def __init__(self, binary, root, out):
        self.started = time.monotonic()
        self.proc = subprocess.Popen(
            [binary, "-watch", "-dir", root, "-prefix", "http://localhost:8000", "-out", out],
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, preexec_fn=hear_hangups)
        self.buf = b""
        self.lines = []  # complete lines not yet looked at, each with the time it came
        self.replaced = 0

    def _read(self, deadline):
        left = deadline - time.monotonic()
        if left <= 0:
            return False
        ready, _, _ = select.select([self.proc.stdout], [], [], left)
        if not ready:
            return False
        chunk = os.read(self.proc.stdout.fileno(), 65536)
        if not chunk:
            raise SystemExit("watch_bench: the watch ended")
        came = time.monotonic()
        *done, self.buf = (self.buf + chunk).split(b"\n")
        self.lines.extend((came, line) for line in done)
        return True

    def next_line(self, deadline):
        """The next line and the time it came, or None if none came before the deadline."""
        while not self.lines:
            if not self._read(deadline):
                return None
        return self.lines.pop(0)

    def wait_line(self, wanted, timeout, what):
        """Reads past lines to the next one wanted; the time it came and the line."""
        deadline = time.monotonic() + timeout
        while True:
            got = self.next_line(deadline)
            if got is None:
                raise SystemExit("watch_bench: no %s in %d s" % (what, timeout))
            if wanted(got[1]):
                return got

    def wait_started(self, timeout=600):
        self.wait_line(lambda line: line.endswith(SUMMARY_END[:-1]), timeout,
                       "summary from the first scan")

    def wait_replaced(self, timeout=120):
        """Waits for the next replaced line; the time it came."""
        came, _ = self.wait_line(lambda line: REPLACED in line, timeout, "replaced line")
        self.replaced += 1
        return came

    def wait_ready(self, timeout=900):
        """Waits until the first scan is done and the watch set up; how long that took."""
        came, _ = self.wait_line(lambda line: line.startswith(READY), timeout,
                                 "line after the first scan")
        return came - self.started

    def wait_settled(self):
        """Waits until the watch is set up and then as long as its first scan took, so that
        the first change is neither held back by the rule that a rescan comes no sooner after
        the last than that took, nor shares the processors with the first scan's own work."""
        took = self.wait_ready()
        time.sleep(max(3.0, took))
        return took

    def cpu_s(self):
        """User and system time of the whole process so far, threads that ended included."""
        with open("/proc/%d/stat" % self.proc.pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / TICK

    def idle_rate(self, seconds=5.0):
        """Processor seconds per second of the watch without a change, to take off a span."""
        before = self.cpu_s()
        time.sleep(seconds)
        return (self.cpu_s() - before) / seconds

    def stop(self):
        self.proc.send_signal(signal.SIGTERM)
        self.proc.wait(timeout=120)

    def cpu_ns(self):
        """Processor time of every thread so far, in nanoseconds."""
        total = 0
        task = "/proc/%d/task" % self.proc.pid
        for tid in os.listdir(task):
            try:
                with open(os.path.join(task, tid, "schedstat")) as f:
                    total += int(f.read().split()[0])
            except FileNotFoundError:
                pass  # a thread that ended meanwhile
        return total

    def state(self):
        pid = self.proc.pid
        rss = 0
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    rss = int(line.split()[1])
        fds = len(os.listdir("/proc/%d/fd" % pid))
        threads = len(os.listdir("/proc/%d/task" % pid))
        return rss, fds, threads


def some_folder(root):
    """A media folder of the library, for the files the script adds."""
    for dirpath, dirnames, filenames in os.walk(root):
        dirnames[:] = sorted(d for d in dirnames if not d.startswith("."))
        if any(n.endswith(".mp4") for n in filenames):
            return dirpath
    raise SystemExit("watch_bench: no media folder in " + root)


def toggle(path):
    """Makes the file, or removes it where it is."""
    if os.path.exists(path):
        os.unlink(path)
    else:
        open(path, "w").close()


class NewFiles:
    """New media files the script makes in one folder of the library, removed again at the end."""

    def __init__(self, folder, stem):
        self.folder, self.stem, self.made = folder, stem, []
        for name in os.listdir(folder):  # left behind by a run that was killed
            if name.startswith(stem):
                os.unlink(os.path.join(folder, name))

    def add(self):
        """Makes the next one; the time just before its name appeared."""
        path = os.path.join(self.folder, "%s %04d.mp4" % (self.stem, len(self.made) + 1))
        start = time.monotonic()
        open(path, "w").close()
        self.made.append(path)
        return start

    def remove(self):
        for path in self.made:
            if os.path.exists(path):
                os.unlink(path)


def arrivals(w, files, count, gap, hup=False, timeout=600):
    """Makes count new files gap seconds apart (each followed by SIGHUP where hup says) and
    reads the watch's lines until its playlist holds every one. Each new file is one more item,
    so the items a replaced line adds say which files it holds: the first that many made and not
    yet held. Returns, for each file, the time from its name to the first playlist in place that
    held it; how many replaced lines came; and the time the last of them came."""
    made, waited = [], [None] * count
    held = rescans = 0
    last = None
    next_at = time.monotonic()
    give_up = None
    while held < count:
        if len(made) < count and time.monotonic() >= next_at:
            made.append(files.add())
            if hup:
                w.proc.send_signal(signal.SIGHUP)
            next_at += gap
            if len(made) == count:
                give_up = time.monotonic() + timeout
        got = w.next_line(next_at if len(made) < count else give_up)
        if got is None:
            if len(made) < count:
                continue
            raise SystemExit("watch_bench: %d of the new files not in the playlist after %d s"
                             % (count - held, timeout))
        came, line = got
        if REPLACED not in line:
            continue
        rescans += 1
        last = came
        m = ITEMS.search(line)
        added = int(m.group(1)) if m and m.group(1) else 0
        for k in range(held, min(held + added, len(made))):
            waited[k] = came - made[k]
        held += max(added, 0)
    return waited, rescans, last


def spread(seconds):
    """The median of some figures and their range, as "1.234 s (1.200 to 1.300)"."""
    return "%.3f s (%.3f to %.3f)" % (statistics.median(seconds), min(seconds), max(seconds))


def counted(n, what):
    return "%d %s%s" % (n, what, "" if n == 1 else "s")


def load():
    return "load %.1f" % os.getloadavg()[0]


def stop_watch(w):
    w.stop()
    # The system takes a watch's marks down after it ends, on a thread of its own: a figure
    # taken meanwhile would share the processors with that.
    time.sleep(3)


def latency_files(binary, root, scratch, name, gap, count=10):
    files = NewFiles(some_folder(root), "zz watch " + name)
    w = Watch(binary, root, os.path.join(scratch, name + ".json"))
    try:
        w.wait_settled()
        waited, rescans, _ = arrivals(w, files, count, gap)
        print("%-8s median %s from a new file's name to the new playlist in place, of %d files "
              "%g s apart, in %s; %s"
              % (name, spread(waited), count, gap, counted(rescans, "rescan"), load()))
    finally:
        stop_watch(w)
        files.remove()


def rescan(binary, root, scratch, runs):
    files = NewFiles(some_folder(root), "zz watch rescan")
    w = Watch(binary, root, os.path.join(scratch, "rescan.json"))
    try:
        w.wait_settled()
        idle_rate = w.idle_rate()
        walls, to_write, after = [], [], []
        for _ in range(runs):
            before = w.cpu_s()
            waited, _, _ = arrivals(w, files, 1, 0)
            written = w.cpu_s()
            wall = waited[0]
            # Past the rescan's own work after the write (the watches brought up to date), and
            # far enough from it that the next change is not held back by the rule that a
            # rescan comes no sooner after the last than the last took.
            pause = max(2.0, wall)
            time.sleep(pause)
            walls.append(wall - QUIET)
            to_write.append(written - before - idle_rate * wall)
            after.append(w.cpu_s() - written - idle_rate * pause)
        print("rescan   one new file, of %d: wall %s after the %g s of quiet; processor %s to "
              "the playlist in place, %s after it (idle %.1f ms/s taken off); %s"
              % (runs, spread(walls), QUIET, spread(to_write), spread(after), idle_rate * 1e3,
                 load()))
    finally:
        stop_watch(w)
        files.remove()


def nochange(binary, root, scratch, runs):
    w = Watch(binary, root, os.path.join(scratch, "nochange.json"))
    try:
        w.wait_settled()
        idle_rate = w.idle_rate()
        walls, to_line, after = [], [], []
        for _ in range(runs):
            before = w.cpu_s()
            start = time.monotonic()
            w.proc.send_signal(signal.SIGHUP)
            came, line = w.wait_line(lambda l: NO_CHANGE in l or REPLACED in l, 600,
                                     "line after SIGHUP")
            if REPLACED in line:
                raise SystemExit("watch_bench: the library changed while nochange ran")
            seen = w.cpu_s()
            wall = came - start
            pause = max(2.0, wall)
            time.sleep(pause)
            walls.append(wall)
            to_line.append(seen - before - idle_rate * wall)
            after.append(w.cpu_s() - seen - idle_rate * pause)
        print("nochange SIGHUP, nothing changed, of %d: wall %s to the no-change line; processor "
              "%s to it, %s after it (idle %.1f ms/s taken off); %s"
              % (runs, spread(walls), spread(to_line), spread(after), idle_rate * 1e3, load()))
    finally:
        stop_watch(w)


def mib(kib):
    return "%.1f MiB" % (kib / 1024)


def memory(binary, root, scratch, rescans, hup, idle_seconds):
    files = NewFiles(some_folder(root), "zz watch memory")
    w = Watch(binary, root, os.path.join(scratch, "memory.json"))
    try:
        took = w.wait_ready()
        first = w.state()[0]
        time.sleep(max(idle_seconds, took))
        still = w.state()[0]
        start = time.monotonic()
        for i in range(1, rescans + 1):
            arrivals(w, files, 1, 0, hup=hup)
            if i == 1:
                one = w.state()[0]
        many = w.state()[0]
        took_all = time.monotonic() - start
        how = "each asked for with SIGHUP" if hup else "each after the %g s of quiet" % QUIET
        print("memory   VmRSS after the first scan %s, %d s later without a change %s (%.2f x); "
              "after 1 replacing rescan %s, after %d %s (%.2f x), a new file each, %s, %.0f s "
              "in all; %s" % (mib(first), max(idle_seconds, took), mib(still), still / first,
                              mib(one), rescans, mib(many), many / one, how, took_all, load()))
    finally:
        stop_watch(w)
        files.remove()


def churn(binary, root, scratch, seconds, every=0.1):
    count = int(round(seconds / every))
    files = NewFiles(some_folder(root), "zz watch churn")
    w = Watch(binary, root, os.path.join(scratch, "churn.json"))
    try:
        w.wait_settled()
        start = time.monotonic()
        waited, rescans, last = arrivals(w, files, count, every)
        print("churn    %d new files %g s apart for %g s: %s replaced the playlist; a file "
              "waited %.3f s for it (median), %.3f s at most; all in place %.1f s after the first; "
              "%s" % (count, every, seconds, counted(rescans, "rescan"), statistics.median(waited),
                      max(waited), last - start, load()))
    finally:
        stop_watch(w)
        files.remove()


def latency(binary, root, scratch):
    folder = some_folder(root)
    probe = os.path.join(folder, "zz watch bench.mp4")
    w = Watch(binary, root, os.path.join(scratch, "latency.json"))
    try:
        w.wait_started()
        times = []
        for _ in range(20):
            time.sleep(0.5)
            start = time.monotonic()
            toggle(probe)
            times.append(w.wait_replaced() - start)
        quiet = 2.0
        median = statistics.median(times)
        print("latency  median %.3f s from the name to the new playlist in place (of 20; "
              "%.3f s after the 2 s of quiet), min %.3f s, max %.3f s"
              % (median, median - quiet, min(times), max(times)))
    finally:
        w.stop()
        if os.path.exists(probe):
            os.unlink(probe)


def idle(binary, root, scratch, seconds=60):
    w = Watch(binary, root, os.path.join(scratch, "idle.json"))
    try:
        w.wait_started()
        time.sleep(3)  # past any rescan the first scan's own write might have caused
        before = w.cpu_ns()
        time.sleep(seconds)
        used = w.cpu_ns() - before
        print("idle     %.3f ms of processor time in %d s without a change (goal: under 10 ms)"
              % (used / 1e6, seconds))
    finally:
        w.stop()


def setup(binary, root, scratch, runs=5):
    out = os.path.join(scratch, "setup.json")
    plain, watched = [], []
    for _ in range(runs):
        start = time.monotonic()
        subprocess.run([binary, "-q", "-dir", root, "-prefix", "http://localhost:8000",
                        "-out", out], check=True)
        plain.append(time.monotonic() - start)
        start = time.monotonic()
        w = Watch(binary, root, out)
        w.wait_started()
        watched.append(time.monotonic() - start)
        w.stop()
        # The system takes a watch's marks down after it ends, on a thread of its own: a run
        # timed meanwhile would share the processors with that.
        time.sleep(3)
    folders = sum(1 for _ in os.walk(root))
    p, q = statistics.median(plain), statistics.median(watched)
    print("setup    %d folders: plain run %.3f s, first scan of a watch %.3f s: %.2f x "
          "(goal: within 1.3 x)" % (folders, p, q, q / p))


def soak(binary, root, scratch, rescans=1000):
    folder = some_folder(root)
    probe = os.path.join(folder, "zz watch soak.mp4")
    w = Watch(binary, root, os.path.join(scratch, "soak.json"))
    try:
        w.wait_started()
        at = {}
        for i in range(1, rescans + 1):
            toggle(probe)
            w.proc.send_signal(signal.SIGHUP)  # at once, not after the 2 s of quiet
            w.wait_replaced()
            if i in (10, rescans):
                at[i] = w.state()
        (r10, f10, t10), (rn, fn, tn) = at[10], at[rescans]
        print("soak     after 10 rescans: %d KiB resident, %d descriptors, %d threads; after %d: "
              "%d KiB (%.2f x), %d descriptors, %d threads"
              % (r10, f10, t10, rescans, rn, rn / r10, fn, tn))
    finally:
        w.stop()
        if os.path.exists(probe):
            os.unlink(probe)


def copy(binary, root, scratch, size=1 << 30, block=4096):
    target = os.path.join(some_folder(root), "zz watch copy.mp4")
    w = Watch(binary, root, os.path.join(scratch, "copy.json"))
    try:
        w.wait_started()
        time.sleep(3)
        before = w.cpu_ns()
        chunk = b"\0" * block
        start = time.monotonic()
        fd = os.open(target, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
        try:
            for _ in range(size // block):
                os.write(fd, chunk)
        finally:
            os.close(fd)
        took = time.monotonic() - start
        used = w.cpu_ns() - before
        print("copy     %.3f ms of processor time while %d writes of %d B took %.2f s"
              % (used / 1e6, size // block, block, took))
    finally:
        w.stop()
        if os.path.exists(target):
            os.unlink(target)


OLD = ["latency", "idle", "setup", "soak", "copy"]
NEW = ["latency6", "latency1", "rescan", "nochange", "memory", "churn"]


def warm(root):
    """Reads the whole tree once, so that what follows finds it in the cache; its counts."""
    kinds = subprocess.run(["find", root, "-printf", "%y\\n"], stdout=subprocess.PIPE,
                           check=True).stdout.split()
    return kinds.count(b"f"), kinds.count(b"d")


def clear(scratch):
    # A playlist of the large library is 657 MB: one at a time is enough.
    for name in os.listdir(scratch):
        os.unlink(os.path.join(scratch, name))


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    here = os.path.dirname(os.path.abspath(__file__))
    ap.add_argument("--qjscan", default=os.environ.get(
        "QJSCAN", os.path.join(here, "..", "build", "release", "qjscan")))
    ap.add_argument("--only", action="append", choices=OLD + NEW,
                    help="run this figure (again for more); the first five by default")
    ap.add_argument("--runs", type=int, default=5, help="rescans timed by rescan and nochange")
    ap.add_argument("--memory-rescans", type=int, default=100,
                    help="replacing rescans before memory's last figure")
    ap.add_argument("--memory-hup", action="store_true",
                    help="memory asks for each rescan with SIGHUP instead of waiting the quiet")
    ap.add_argument("--memory-idle", type=float, default=60,
                    help="seconds memory waits without a change after the first scan")
    ap.add_argument("--churn-seconds", type=float, default=120,
                    help="how long churn makes a new file every 100 ms")
    ap.add_argument("library")
    ap.add_argument("big", nargs="?")
    args = ap.parse_args()
    which = args.only or OLD
    if "setup" in which and not args.big:
        ap.error("setup needs BIG, a tree of many folders")
    if args.runs < 1 or args.memory_rescans < 1:
        ap.error("--runs and --memory-rescans take at least 1")
    with tempfile.TemporaryDirectory() as scratch:
        # Warm: every figure but setup's first run reads from the cache.
        files, folders = warm(args.library)
        print("tree     %s: %d files, %d folders; %s" % (args.library, files, folders, load()))
        sys.stdout.flush()
        for name in which:
            if name == "latency":
                latency(args.qjscan, args.library, scratch)
            elif name == "idle":
                idle(args.qjscan, args.library, scratch)
            elif name == "setup":
                subprocess.run(["find", args.big], stdout=subprocess.DEVNULL, check=True)
                setup(args.qjscan, args.big, scratch)
            elif name == "soak":
                soak(args.qjscan, args.library, scratch)
            elif name == "copy":
                copy(args.qjscan, args.library, scratch)
            elif name == "latency6":
                latency_files(args.qjscan, args.library, scratch, name, 6.0)
            elif name == "latency1":
                latency_files(args.qjscan, args.library, scratch, name, 1.0)
            elif name == "rescan":
                rescan(args.qjscan, args.library, scratch, args.runs)
            elif name == "nochange":
                nochange(args.qjscan, args.library, scratch, args.runs)
            elif name == "memory":
                memory(args.qjscan, args.library, scratch, args.memory_rescans, args.memory_hup,
                       args.memory_idle)
            elif name == "churn":
                churn(args.qjscan, args.library, scratch, args.churn_seconds)
            clear(scratch)
            sys.stdout.flush()


if __name__ == "__main__":
    main()
