#!/usr/bin/env python3
"""Compares builds of qjscan on one tree: wall time and peak memory, or the least address space.

  variants_bench.py time  TREE BIN [BIN ...] [--runs N] [--threads N]
  variants_bench.py space TREE BIN [BIN ...] [--threads N] [--step KIB]
                          [--sweep KIB] [--sweep-step KIB] [--sweep-from KIB]

`time` runs every binary once per round, in turn, so that a drift of the machine's speed falls
on all alike (after one warm-up run each), and prints each one's median, fastest and slowest wall
time and its median and range of peak resident memory. `space` finds, for each binary, the
smallest address-space limit (what `ulimit -v` sets) under which a run exits with status 0, by
bisection to within --step KiB; then it tries every limit of a sweep above that least one, since
success need not grow with the limit, and prints the limits where a run failed (--sweep-from
sweeps from a given limit instead, another binary's least, without a bisection). Every run is
`BIN -dir TREE -prefix http://x -out FILE`, the playlist written to a scratch file outside the
tree; QJSCAN_THREADS is passed on when set, or set by --threads.
"""

import argparse
import os
import resource
import statistics
import subprocess
import sys
import tempfile
import time


def run_once(binary, tree, out, limit_kib=None, threads=None):
    """One run: (exit status, wall seconds, peak RSS in KiB)."""
    env = dict(os.environ)
    if threads is not None:
        env["QJSCAN_THREADS"] = str(threads)

    def limit():
        if limit_kib is not None:
            b = limit_kib * 1024
            resource.setrlimit(resource.RLIMIT_AS, (b, b))

    start = time.perf_counter()
    p = subprocess.Popen([binary, "-dir", tree, "-prefix", "http://x", "-out", out], env=env,
                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, preexec_fn=limit)
    _, status, usage = os.wait4(p.pid, 0)
    wall = time.perf_counter() - start
    code = os.waitstatus_to_exitcode(status)
    return code, wall, usage.ru_maxrss


def cmd_time(args, out):
    for b in args.bins:  # warm the cache and the binary
        run_once(b, args.tree, out, threads=args.threads)
    walls = {b: [] for b in args.bins}
    rss = {b: [] for b in args.bins}
    for _ in range(args.runs):
        for b in args.bins:
            code, wall, peak = run_once(b, args.tree, out, threads=args.threads)
            if code != 0:
                sys.exit(f"{b}: exit status {code}")
            walls[b].append(wall)
            rss[b].append(peak)
    print(f"tree {args.tree}, {args.runs} runs each, threads "
          f"{args.threads or os.environ.get('QJSCAN_THREADS', 'tool choice')}")
    print(f"{'binary':40} {'median s':>9} {'min s':>7} {'max s':>7} {'RSS MiB':>8} {'range':>13}")
    base = None
    for b in args.bins:
        m = statistics.median(walls[b])
        base = base or m
        r = [x / 1024 for x in rss[b]]
        print(f"{b:40} {m:9.3f} {min(walls[b]):7.3f} {max(walls[b]):7.3f} "
              f"{statistics.median(r):8.1f} {min(r):6.1f}-{max(r):<6.1f} "
              f"({m / base:.3f} of the first)")


def succeeds(b, args, out, kib):
    return run_once(b, args.tree, out, limit_kib=kib, threads=args.threads)[0] == 0


def cmd_space(args, out):
    print(f"tree {args.tree}, threads "
          f"{args.threads or os.environ.get('QJSCAN_THREADS', 'tool choice')}, step {args.step} KiB")
    for b in args.bins:
        lo, hi = 1024, args.most
        if args.sweep_from:
            lo = hi = args.sweep_from
        elif not succeeds(b, args, out, hi):
            print(f"{b}: fails even at {hi} KiB", flush=True)
            continue
        while hi - lo > args.step:
            mid = (lo + hi) // 2
            if succeeds(b, args, out, mid):
                hi = mid
            else:
                lo = mid
        # Success need not grow with the limit (a thread starts only where there is room for
        # it, and may then take what one thread would have needed): every limit of a sweep
        # above the least is tried too.
        failing = []
        for kib in range(hi, hi + args.sweep + 1, args.sweep_step):
            if not succeeds(b, args, out, kib):
                failing.append(kib)
        least = "sweep from" if args.sweep_from else "least"
        print(f"{b}: {least} {hi} KiB ({hi / 1024:.1f} MiB); "
              f"{len(failing)} of {args.sweep // args.sweep_step + 1} limits up to "
              f"{(hi + args.sweep) / 1024:.0f} MiB fail{ranges(failing, args.sweep_step)}",
              flush=True)


def ranges(kibs, step):
    """The failing limits as ranges of MiB."""
    if not kibs:
        return ""
    spans, first, last = [], kibs[0], kibs[0]
    for k in kibs[1:]:
        if k - last > step:
            spans.append((first, last))
            first = k
        last = k
    spans.append((first, last))
    return ": " + ", ".join(f"{a / 1024:.0f}" if a == b else f"{a / 1024:.0f}-{b / 1024:.0f}"
                            for a, b in spans) + " MiB"


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("mode", choices=["time", "space"])
    ap.add_argument("tree")
    ap.add_argument("bins", nargs="+")
    ap.add_argument("--runs", type=int, default=7)
    ap.add_argument("--threads", help="QJSCAN_THREADS for every run")
    ap.add_argument("--step", type=int, default=512, help="KiB to which space is found")
    ap.add_argument("--most", type=int, default=4 << 20, help="KiB to start the search below")
    ap.add_argument("--sweep", type=int, default=512 << 10,
                    help="KiB above the least that are swept (default 512 MiB)")
    ap.add_argument("--sweep-step", type=int, default=4 << 10, help="KiB between swept limits")
    ap.add_argument("--sweep-from", type=int,
                    help="KiB to sweep from, without a bisection (another binary's least)")
    args = ap.parse_args()
    with tempfile.TemporaryDirectory() as scratch:
        out = os.path.join(scratch, "playlist.json")
        (cmd_time if args.mode == "time" else cmd_space)(args, out)


if __name__ == "__main__":
    main()
