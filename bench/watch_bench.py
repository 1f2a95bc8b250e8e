#!/usr/bin/env python3
"""The watch's figures on this machine, each against a baseline of the same run of the script.

  watch_bench.py [--qjscan BIN] [--only NAME]... LIBRARY [BIG]

LIBRARY is a library tree the script may add files to and remove them from again (a copy of
gen_library.py's `--dirs 1000 --media 10 --companions 3`, about 41,000 files); BIG, for the
set-up figure, a tree of many folders (`--dirs 100000 --media 1 --companions 0`, about 118,000).
Nothing else is written into either: the playlist goes to a scratch folder.

  latency  from a new file's name to the new playlist in place, the median of 20, warm: the
           2 s of quiet the watch waits for, and what the rescan and write take after it
  idle     processor time of a watch that sees no change for 60 s
  setup    the first scan of a watch (every folder watched) over a plain run, median of 5
  soak     resident memory, descriptors and threads after 1,000 rescans that replaced the
           playlist, against after 10
  copy     processor time of a watch while a file of 1 GiB is written into the library in
           4 KiB writes, as a copy in progress is
"""

import argparse
import os
import select
import signal
import statistics
import subprocess
import sys
import tempfile
import time

SUMMARY_END = b"https://qjplayer.net\n"
REPLACED = b"playlist replaced:"


class Watch:
    """A watch running in the background, its standard output read line by line."""

    def __init__(self, binary, root, out):
        self.proc = subprocess.Popen(
            [binary, "-watch", "-dir", root, "-prefix", "http://localhost:8000", "-out", out],
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        self.buf = b""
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
        self.buf += chunk
        return True

    def wait_started(self, timeout=600):
        deadline = time.monotonic() + timeout
        while SUMMARY_END not in self.buf:
            if not self._read(deadline):
                raise SystemExit("watch_bench: no summary from the first scan")
        self.buf = self.buf.split(SUMMARY_END, 1)[1]

    def wait_replaced(self, timeout=120):
        """Waits for the next replaced line; the time it came."""
        deadline = time.monotonic() + timeout
        while True:
            while b"\n" in self.buf:
                line, self.buf = self.buf.split(b"\n", 1)
                if REPLACED in line:
                    self.replaced += 1
                    return time.monotonic()
            if not self._read(deadline):
                raise SystemExit("watch_bench: no replaced line in %d s" % timeout)

    def stop(self):
        self.proc.send_signal(signal.SIGTERM)
        self.proc.wait(timeout=30)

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


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    here = os.path.dirname(os.path.abspath(__file__))
    ap.add_argument("--qjscan", default=os.environ.get(
        "QJSCAN", os.path.join(here, "..", "build", "release", "qjscan")))
    ap.add_argument("--only", action="append", choices=["latency", "idle", "setup", "soak", "copy"],
                    help="run this figure (again for more); all five by default")
    ap.add_argument("library")
    ap.add_argument("big", nargs="?")
    args = ap.parse_args()
    which = args.only or ["latency", "idle", "setup", "soak", "copy"]
    if "setup" in which and not args.big:
        ap.error("setup needs BIG, a tree of many folders")
    with tempfile.TemporaryDirectory() as scratch:
        # Warm: every figure but setup's first run reads from the cache.
        subprocess.run(["find", args.library], stdout=subprocess.DEVNULL, check=True)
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
            sys.stdout.flush()


if __name__ == "__main__":
    main()
