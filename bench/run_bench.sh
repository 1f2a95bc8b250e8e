#!/usr/bin/env bash
# Times a whole qjscan run against find on the same tree: both medians, their ratio, qjscan's peak memory.
#
# find -type f is the floor: it reads every directory of the tree once and prints every name,
# which is the least any scanner of the tree must do. The ratio says how much a qjscan run
# (walk, second listing of each media directory, companion matching, JSON, file write) costs
# on top of that, independent of the machine's disk and cache speed.
#
# ROOT may be any directory, a mount point of another file system (read-only, network, FUSE)
# included: nothing is written into it, the playlist goes to a scratch directory under TMPDIR.
set -euo pipefail
export LC_ALL=C  # decimal points, whatever the user's locale

usage() {
  cat <<'EOF'
usage: run_bench.sh [options] ROOT

Times `qjscan -dir ROOT -prefix http://localhost:8000 -out OUT` (OUT outside the tree) against
`find ROOT -type f`, both with output to /dev/null, after one warm-up run of each. ROOT may
be a mount point, read-only or on another file system: nothing is written into it.

options:
  -n, --runs N       timed runs of each command (default 7, or $BENCH_RUNS)
  -b, --qjscan PATH  the qjscan binary (default build/release/qjscan of this checkout, or $QJSCAN)
  --timer WHICH      loop (the two commands in turn, run by run: paired runs) or hyperfine
                     (each command's runs in a row); default loop, or $BENCH_TIMER
  --tsv              print one tab-separated line instead of the report:
                     files, find median s, qjscan median s, ratio, peak RSS KiB, playlist bytes,
                     threads, memory / playlist
  -h, --help         this text

qjscan runs with $QJSCAN_THREADS threads when that is set (1 to 256), and otherwise with as
many as it chooses: one per core, and 16 walking threads on a network or FUSE file system.
The report says which, as far as it can tell (nproc, stat -f). In --tsv the threads column is
the number from QJSCAN_THREADS, or "auto:N" for the tool's choice with N cores, "+walk16"
appended when the root lies on a network or FUSE file system ("+walk?" when that is unknown).

Memory is what the playlist costs to build: peak RSS over the playlist's size. The document
goes into its file as it is built, so no copy of it is held in memory (in an anonymous
in-memory file or otherwise) beyond the pieces waiting for their turn, which the resident set
counts.

Peak memory comes from GNU time (/usr/bin/time -f %M); without it, or with $BENCH_NO_GNU_TIME
set, from the kernel's resource usage of the child as python3 reads it.
EOF
}

die() {
  printf 'run_bench.sh: %s\n' "$*" >&2
  exit 1
}

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
qjscan=${QJSCAN:-$here/../build/release/qjscan}
runs=${BENCH_RUNS:-7}
timer=${BENCH_TIMER:-loop}
tsv=0
root=

while [ $# -gt 0 ]; do
  case $1 in
    -n | --runs) runs=${2:?}; shift 2 ;;
    -b | --qjscan) qjscan=${2:?}; shift 2 ;;
    --timer) timer=${2:?}; shift 2 ;;
    --tsv) tsv=1; shift ;;
    -h | --help) usage; exit 0 ;;
    -*) usage >&2; exit 2 ;;
    *) [ -z "$root" ] || { usage >&2; exit 2; }; root=$1; shift ;;
  esac
done

[ -n "$root" ] || { usage >&2; exit 2; }
[ -d "$root" ] || die "$root: not a directory"
[ -x "$qjscan" ] || die "$qjscan: not an executable (build it, or pass --qjscan)"
case $runs in '' | *[!0-9]* | 0) die "--runs needs a positive number" ;; esac
case $timer in
  hyperfine) command -v hyperfine >/dev/null 2>&1 || die "hyperfine is not installed" ;;
  loop) ;;
  *) die "--timer must be loop or hyperfine" ;;
esac

# The loop reads the clock from bash itself, so that no process start is timed with the command.
[ "$timer" = hyperfine ] || [ -n "${EPOCHREALTIME:-}" ] || die "the loop timer needs bash 5 (or install hyperfine)"

root=$(cd "$root" && pwd -P)
qjscan=$(cd "$(dirname "$qjscan")" && pwd -P)/$(basename "$qjscan")

# The playlist goes outside the tree, so that no run sees the file of the one before, and so
# that a read-only tree serves as well. Only the path matters here, not the file system: the
# tree may be a mount of its own. A root of / holds every path, hence the trailing / dropped.
scratch=$(mktemp -d "${TMPDIR:-/tmp}/qjbench.XXXXXX") || die "cannot create a directory in ${TMPDIR:-/tmp}; set TMPDIR"
trap 'rm -rf "$scratch"' EXIT
scratch=$(cd "$scratch" && pwd -P)
top=${root%/}
case $scratch/ in "$top"/*) die "the temporary directory $scratch lies inside $root; set TMPDIR" ;; esac
out=$scratch/playlist.json

# The threads qjscan runs with: QJSCAN_THREADS when set, else its own choice of one per core
# (at most 16) and 16 walking threads when the root is on a network or FUSE file system, told
# apart, as the tool does, by the file system's magic number.
threads_choice() {
  if [ -n "${QJSCAN_THREADS:-}" ]; then
    threads_tsv=$QJSCAN_THREADS
    threads_text="$QJSCAN_THREADS (QJSCAN_THREADS)"
    return
  fi
  local cores fs_magic fs_name walk
  cores=$(nproc 2>/dev/null || getconf _NPROCESSORS_ONLN 2>/dev/null) || cores=
  case $cores in '' | *[!0-9]* | 0) cores= ;; *) [ "$cores" -le 16 ] || cores=16 ;; esac
  fs_magic=$(stat -f -c %t "$root" 2>/dev/null) || fs_magic=
  fs_name=$(stat -f -c %T "$root" 2>/dev/null) || fs_name=
  case $fs_magic in
    '') walk="; file system unknown (16 walking on a network/FUSE one)"
        threads_tsv="${cores:+:$cores}+walk?" ;;
    6969 | ff534d42 | fe534d42 | 517b | 65735546 | 1021997 | c36400 | 5346414f | 6b414653 | \
      47504653 | bd00bd0 | 13111a8 | 73757245)
        walk=", 16 walking: $fs_name is a network/FUSE file system"
        threads_tsv=${cores:+:$cores}+walk16 ;;
    *) walk="; $fs_name is local"
       threads_tsv=${cores:+:$cores} ;;
  esac
  threads_tsv=auto$threads_tsv
  threads_text="tool's choice: ${cores:-?}, one per core (nproc)$walk"
}
threads_choice

# find fails on a directory it cannot read (lost+found at the top of a mount, say) but goes on
# with the rest, as qjscan does; such a tree is still timed, with find's errors left out.
find_errors=0
run_find() { find "$root" -type f >/dev/null 2>&1 || [ "$find_errors" != 0 ]; }
run_qjscan() { "$qjscan" -dir "$root" -prefix http://localhost:8000 -out "$out" >/dev/null; }

# Peak resident memory of one run, in KiB.
peak_rss() {
  if [ -z "${BENCH_NO_GNU_TIME:-}" ] && [ -x /usr/bin/time ] && /usr/bin/time -f %M -o "$scratch/rss" true 2>/dev/null; then
    /usr/bin/time -f %M -o "$scratch/rss" "$@" >/dev/null
    tail -n 1 "$scratch/rss"
  else
    python3 - "$@" <<'EOF'
import os, subprocess, sys

def peak(argv):
    # The peak of this child alone, in KiB (macOS counts bytes).
    p = subprocess.Popen(argv, stdout=subprocess.DEVNULL)
    _, status, usage = os.wait4(p.pid, 0)
    if os.waitstatus_to_exitcode(status) != 0:
        sys.exit(1)
    return usage.ru_maxrss // 1024 if sys.platform == "darwin" else usage.ru_maxrss

# A child starts as a copy of this interpreter, whose size the kernel counts as the child's
# peak until exec; a run that stays below that floor is reported as the floor.
floor = peak(["true"])
rss = peak(sys.argv[1:])
if rss <= floor:
    print(f"run_bench.sh: peak RSS below what can be measured here ({floor} KiB)", file=sys.stderr)
print(rss)
EOF
  fi
}

median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

# Warm the cache: the first pass reads the tree from disk, the timed ones only from memory.
files=$({ find "$root" -type f 2>"$scratch/find.err" || echo $? >"$scratch/find.rc"; } | wc -l | tr -d ' ')
if [ -e "$scratch/find.rc" ]; then
  [ "$files" -gt 0 ] || { cat "$scratch/find.err" >&2; die "find failed on $root"; }
  find_errors=$(wc -l <"$scratch/find.err" | tr -d ' ')
  printf 'run_bench.sh: find reported %s error(s), timed anyway; the first:\n' "$find_errors" >&2
  head -n 1 "$scratch/find.err" >&2
fi
rss=$(peak_rss "$qjscan" -dir "$root" -prefix http://localhost:8000 -out "$out") ||
  die "qjscan failed on $root"
playlist_bytes=$(wc -c <"$out" | tr -d ' ')

if [ "$timer" = hyperfine ]; then
  quote() { printf "'%s'" "${1//\'/\'\\\'\'}"; }
  find_cmd="find $(quote "$root") -type f"
  qjscan_cmd="$(quote "$qjscan") -dir $(quote "$root") -prefix http://localhost:8000 -out $(quote "$out")"
  ignore=()
  [ "$find_errors" = 0 ] || ignore=(--ignore-failure)
  hyperfine --style none --warmup 1 --runs "$runs" --export-json "$scratch/times.json" \
    ${ignore[@]+"${ignore[@]}"} "$find_cmd" "$qjscan_cmd" >/dev/null 2>"$scratch/hyperfine.err" ||
    { cat "$scratch/hyperfine.err" >&2; die "hyperfine failed"; }
  read -r find_s qjscan_s < <(python3 -c '
import json, sys
r = json.load(open(sys.argv[1]))["results"]
print(r[0]["median"], r[1]["median"])' "$scratch/times.json")
else
  # Alternate the two, so that a drift of the machine's speed falls on both alike.
  : >"$scratch/find"
  : >"$scratch/qjscan"
  for ((i = 0; i < runs; i++)); do
    # EPOCHREALTIME in microseconds, read without starting a process.
    t0=${EPOCHREALTIME/[.,]/}; run_find || die "find failed on $root"; t1=${EPOCHREALTIME/[.,]/}
    echo "$((t1 - t0))e-6" >>"$scratch/find"
    t0=${EPOCHREALTIME/[.,]/}; run_qjscan || die "qjscan failed on $root"; t1=${EPOCHREALTIME/[.,]/}
    echo "$((t1 - t0))e-6" >>"$scratch/qjscan"
  done
  find_s=$(median <"$scratch/find")
  qjscan_s=$(median <"$scratch/qjscan")
fi

ratio=$(awk -v q="$qjscan_s" -v f="$find_s" 'BEGIN { printf "%.2f", q / f }')
# Every in-memory copy of the document is in the resident set: it goes into its file as built.
memory=$(awk -v r="$rss" -v b="$playlist_bytes" 'BEGIN { if (b > 0) printf "%.2f", r * 1024 / b; else print "n/a" }')

if [ "$tsv" = 1 ]; then
  printf '%s\t%.4f\t%.4f\t%s\t%s\t%s\t%s\t%s\n' "$files" "$find_s" "$qjscan_s" "$ratio" "$rss" \
    "$playlist_bytes" "$threads_tsv" "$memory"
else
  printf 'tree         %s (%s files)\n' "$root" "$files"
  printf 'runs         %s each, median, timed by %s\n' "$runs" "$timer"
  printf 'threads      %s\n' "$threads_text"
  printf 'find         %8.3f s\n' "$find_s"
  printf 'qjscan       %8.3f s\n' "$qjscan_s"
  printf 'ratio        %8s   qjscan / find\n' "$ratio"
  printf 'peak RSS     %8s KiB qjscan\n' "$rss"
  printf 'playlist     %8s bytes\n' "$playlist_bytes"
  printf 'memory       %8s × playlist (peak RSS)\n' "$memory"
fi
