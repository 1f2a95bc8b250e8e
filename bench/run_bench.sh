#!/usr/bin/env bash
# Times a whole qjscan run against find, bfs and the listing floor on the same tree: the medians,
# their ratios, qjscan's peak memory.
#
# find -type f reads every directory of the tree once and prints every name, which is the least
# any scanner of the tree must do; bfs does the same breadth first. The ratio says how much a
# qjscan run (walk, second listing of each media directory, companion matching, JSON, file write)
# costs on top of that, independent of the machine's disk and cache speed. The listing floor
# (list_floor, built beside json_bench) reads every directory and does nothing else, on one
# thread and on several: no tool that lists the tree can be faster, whatever it does with names.
#
# ROOT may be any directory, a mount point of another file system (read-only, network, FUSE)
# included: nothing is written into it, the playlist goes to a scratch directory under TMPDIR.
set -euo pipefail
export LC_ALL=C  # decimal points, whatever the user's locale

usage() {
  cat <<'EOF_USAGE'
usage: run_bench.sh [options] ROOT

Times `qjscan -dir ROOT -prefix http://localhost:8000 -out OUT` (OUT outside the tree) against
`find ROOT -type f`, `bfs ROOT -type f` and the listing floor `list_floor -j N ROOT`, all with
output to /dev/null, after one warm-up run of each (none with --cold). ROOT may be a mount
point, read-only or on another file system: nothing is written into it.

options:
  -n, --runs N       timed runs of each command (default 7, 3 with --cold, or $BENCH_RUNS)
  -b, --qjscan PATH  the qjscan binary (default build/release/qjscan of this checkout, or $QJSCAN)
  --floor PATH       the list_floor binary (default build/release/bench/list_floor of this
                     checkout, or $LIST_FLOOR); without one the floor is skipped
  --bfs PATH         the bfs binary (default bfs on PATH, or $BFS); without one bfs is skipped
  --cold             drop the page cache before every timed run of every command
                     (sync; echo 3 > /proc/sys/vm/drop_caches): root on Linux only; no warm-up,
                     and the floor is timed at 16 threads as well
  --floor16          time the floor at 16 threads on a warm cache too (a network share, where
                     every listing waits on a round trip)
  --timer WHICH      loop (the commands in turn, run by run: paired runs) or hyperfine
                     (each command's runs in a row); default loop, or $BENCH_TIMER
  --tsv              print one tab-separated line instead of the report:
                      1 files          2 find median s   3 qjscan median s  4 qjscan / find
                      5 peak RSS KiB   6 playlist bytes  7 threads          8 memory / playlist
                      9 warm or cold  10 bfs median s   11 floor threads N 12 floor ×1 median s
                     13 floor ×N median s               14 floor ×16 median s
                     15 qjscan / bfs  16 qjscan / floor ×1                 17 qjscan / floor ×N
                     18 qjscan / floor ×16
                     A "-" stands for what was not timed (bfs or the floor missing; floor ×16
                     without --cold or --floor16).
  -h, --help         this text

qjscan runs with $QJSCAN_THREADS threads when that is set (1 to 256), and otherwise with as
many as it chooses: one reading thread per core at first, and more, up to 16, while its
listings wait on the device longer than they compute (a cold cache, a slow disk, a network
share). In --tsv the threads column is the number from QJSCAN_THREADS, or "auto:N" for the
tool's choice with N cores to start from.

The floor runs on 1 thread and on N, the cores nproc counts (at least 2).

Memory is what the playlist costs to build: peak RSS over the playlist's size. The document
goes into its file as it is built, so no copy of it is held in memory (in an anonymous
in-memory file or otherwise) beyond the parts of the document waiting for their turn, which the resident set
counts.

Peak memory comes from GNU time (/usr/bin/time -f %M); without it, or with $BENCH_NO_GNU_TIME
set, from the kernel's resource usage of the child as python3 reads it.
EOF_USAGE
}

die() {
  printf 'run_bench.sh: %s\n' "$*" >&2
  exit 1
}

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
qjscan=${QJSCAN:-$here/../build/release/qjscan}
floor=${LIST_FLOOR:-$here/../build/release/bench/list_floor}
bfs=${BFS:-$(command -v bfs 2>/dev/null || true)}
runs=${BENCH_RUNS:-}
timer=${BENCH_TIMER:-loop}
tsv=0
cold=0
floor16=0
root=

while [ $# -gt 0 ]; do
  case $1 in
    -n | --runs) runs=${2:?}; shift 2 ;;
    -b | --qjscan) qjscan=${2:?}; shift 2 ;;
    --floor) floor=${2:?}; shift 2 ;;
    --bfs) bfs=${2:?}; shift 2 ;;
    --cold) cold=1; floor16=1; shift ;;
    --floor16) floor16=1; shift ;;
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
# A cold run waits on the device for every directory: fewer of them by default.
if [ -z "$runs" ]; then
  runs=7
  [ "$cold" = 0 ] || runs=3
fi
case $runs in '' | *[!0-9]* | 0) die "--runs needs a positive number" ;; esac
case $timer in
  hyperfine) command -v hyperfine >/dev/null 2>&1 || die "hyperfine is not installed" ;;
  loop) ;;
  *) die "--timer must be loop or hyperfine" ;;
esac

# The loop reads the clock from bash itself, so that no process start is timed with the command.
[ "$timer" = hyperfine ] || [ -n "${EPOCHREALTIME:-}" ] || die "the loop timer needs bash 5 (or install hyperfine)"

# A cold run reads the tree from the device: the kernel's page, directory and inode caches are
# emptied before it, which Linux lets root alone do.
drop_file=/proc/sys/vm/drop_caches
drop_caches() { sync && echo 3 >"$drop_file"; }
if [ "$cold" = 1 ]; then
  [ "$(uname -s)" = Linux ] || die "--cold drops the page cache through $drop_file, which only Linux has"
  [ "$(id -u)" = 0 ] || die "--cold drops the page cache, which only root may do: run as root, or leave --cold out"
  [ -w "$drop_file" ] || die "--cold: $drop_file is not writable here (a container without the right?)"
  drop_caches 2>/dev/null || die "--cold: writing 3 to $drop_file failed"
fi

root=$(cd "$root" && pwd -P)
qjscan=$(cd "$(dirname "$qjscan")" && pwd -P)/$(basename "$qjscan")

# Baselines that are not there are left out with a note rather than failing the run.
notes=()
if [ -z "$bfs" ]; then
  notes+=("bfs not installed, skipped")
elif [ ! -x "$bfs" ]; then
  notes+=("bfs skipped: $bfs is not an executable")
  bfs=
fi
if [ -x "$floor" ]; then
  floor=$(cd "$(dirname "$floor")" && pwd -P)/$(basename "$floor")
else
  notes+=("no listing floor: $floor is not an executable (build the release preset, or pass --floor)")
  floor=
fi
cores=$(nproc 2>/dev/null || getconf _NPROCESSORS_ONLN 2>/dev/null) || cores=
case $cores in '' | *[!0-9]* | 0) cores= ;; esac
floor_n=${cores:-2}
[ "$floor_n" -ge 2 ] || floor_n=2

# The playlist goes outside the tree, so that no run sees the file of the one before, and so
# that a read-only tree serves as well. Only the path matters here, not the file system: the
# tree may be a mount of its own. A root of / holds every path, hence the trailing / dropped.
scratch=$(mktemp -d "${TMPDIR:-/tmp}/qjbench.XXXXXX") || die "cannot create a directory in ${TMPDIR:-/tmp}; set TMPDIR"
trap 'rm -rf "$scratch"' EXIT
scratch=$(cd "$scratch" && pwd -P)
top=${root%/}
case $scratch/ in "$top"/*) die "the temporary directory $scratch lies inside $root; set TMPDIR" ;; esac
out=$scratch/playlist.json

# The threads qjscan runs with: QJSCAN_THREADS when set, else its own choice of one reading
# thread per core (at most 16) at first, more while its listings wait on the device.
threads_choice() {
  if [ -n "${QJSCAN_THREADS:-}" ]; then
    threads_tsv=$QJSCAN_THREADS
    threads_text="$QJSCAN_THREADS (QJSCAN_THREADS)"
    return
  fi
  local start fs_name
  start=$cores
  case $start in '') ;; *) [ "$start" -le 16 ] || start=16 ;; esac
  fs_name=$(stat -f -c %T "$root" 2>/dev/null) || fs_name=
  threads_tsv=auto${start:+:$start}
  threads_text="tool's choice: ${start:-?} reading at first, one per core (nproc), more up to 16 while listings wait on the device${fs_name:+; the root is on $fs_name}"
}
threads_choice

# find fails on a directory it cannot read (lost+found at the top of a mount, say) but goes on
# with the rest, as qjscan does; such a tree is still timed, with the errors left out. bfs and
# the floor meet the same directories.
find_errors=0
run_find() { find "$root" -type f >/dev/null 2>&1 || [ "$find_errors" != 0 ]; }
run_bfs() { "$bfs" "$root" -type f >/dev/null 2>&1 || [ "$find_errors" != 0 ]; }
run_floor() { "$floor" -j "$1" "$root" >/dev/null 2>&1 || [ "$find_errors" != 0 ]; }
run_qjscan() { "$qjscan" -dir "$root" -prefix http://localhost:8000 -out "$out" >/dev/null; }

# The commands timed, by name: find, qjscan, bfs, floorN (the floor on N threads).
names=(find qjscan)
[ -z "$bfs" ] || names+=(bfs)
floors=()
if [ -n "$floor" ]; then
  floors=(1 "$floor_n")
  [ "$floor16" = 0 ] || [ "$floor_n" = 16 ] || floors+=(16)
  for n in "${floors[@]}"; do names+=("floor$n"); done
fi
run_named() {
  case $1 in
    find) run_find ;;
    qjscan) run_qjscan ;;
    bfs) run_bfs ;;
    floor*) run_floor "${1#floor}" ;;
  esac
}

# Peak resident memory of one run, in KiB.
peak_rss() {
  if [ -z "${BENCH_NO_GNU_TIME:-}" ] && [ -x /usr/bin/time ] && /usr/bin/time -f %M -o "$scratch/rss" true 2>/dev/null; then
    /usr/bin/time -f %M -o "$scratch/rss" "$@" >/dev/null
    tail -n 1 "$scratch/rss"
  else
    python3 - "$@" <<'EOF_PY'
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
EOF_PY
  fi
}

median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

# A over B to two places, or "-" when either was not timed.
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (a == "-" || b == "-" || b == 0) print "-"; else printf "%.2f", a / b }'; }

# Counting the files warms the cache: the first pass reads the tree from disk, the timed ones
# only from memory. In --cold mode every timed run empties the cache first, so it changes nothing.
files=$({ find "$root" -type f 2>"$scratch/find.err" || echo $? >"$scratch/find.rc"; } | wc -l | tr -d ' ')
if [ -e "$scratch/find.rc" ]; then
  [ "$files" -gt 0 ] || { cat "$scratch/find.err" >&2; die "find failed on $root"; }
  find_errors=$(wc -l <"$scratch/find.err" | tr -d ' ')
  printf 'run_bench.sh: find reported %s error(s), timed anyway; the first:\n' "$find_errors" >&2
  head -n 1 "$scratch/find.err" >&2
fi
# The memory of a cold run, when the runs are cold: the walk may take more threads then.
[ "$cold" = 0 ] || drop_caches
rss=$(peak_rss "$qjscan" -dir "$root" -prefix http://localhost:8000 -out "$out") ||
  die "qjscan failed on $root"
playlist_bytes=$(wc -c <"$out" | tr -d ' ')

declare -A median_s
if [ "$timer" = hyperfine ]; then
  quote() { printf "'%s'" "${1//\'/\'\\\'\'}"; }
  cmds=()
  for name in "${names[@]}"; do
    case $name in
      find) cmds+=("find $(quote "$root") -type f") ;;
      qjscan) cmds+=("$(quote "$qjscan") -dir $(quote "$root") -prefix http://localhost:8000 -out $(quote "$out")") ;;
      bfs) cmds+=("$(quote "$bfs") $(quote "$root") -type f") ;;
      floor*) cmds+=("$(quote "$floor") -j ${name#floor} $(quote "$root")") ;;
    esac
  done
  extra=()
  [ "$find_errors" = 0 ] || extra+=(--ignore-failure)
  if [ "$cold" = 1 ]; then
    extra+=(--prepare "sync; echo 3 > $drop_file")
  else
    extra+=(--warmup 1)
  fi
  hyperfine --style none --runs "$runs" --export-json "$scratch/times.json" \
    "${extra[@]}" "${cmds[@]}" >/dev/null 2>"$scratch/hyperfine.err" ||
    { cat "$scratch/hyperfine.err" >&2; die "hyperfine failed"; }
  i=0
  while read -r m; do
    median_s[${names[i]}]=$m
    i=$((i + 1))
  done < <(python3 -c '
import json, sys
for r in json.load(open(sys.argv[1]))["results"]:
    print(r["median"])' "$scratch/times.json")
else
  # The counting find and the measured qjscan run warmed those two; one run each of the others.
  if [ "$cold" = 0 ]; then
    [ -z "$bfs" ] || run_bfs || die "bfs failed on $root"
    [ -z "$floor" ] || run_floor "$floor_n" || die "list_floor failed on $root"
  fi
  # All in turn, run by run, so that a drift of the machine's speed falls on each alike.
  for name in "${names[@]}"; do : >"$scratch/t.$name"; done
  for ((i = 0; i < runs; i++)); do
    for name in "${names[@]}"; do
      [ "$cold" = 0 ] || drop_caches
      # EPOCHREALTIME in microseconds, read without starting a process.
      t0=${EPOCHREALTIME/[.,]/}; run_named "$name" || die "$name failed on $root"; t1=${EPOCHREALTIME/[.,]/}
      echo "$((t1 - t0))e-6" >>"$scratch/t.$name"
    done
  done
  for name in "${names[@]}"; do median_s[$name]=$(median <"$scratch/t.$name"); done
fi

find_s=${median_s[find]}
qjscan_s=${median_s[qjscan]}
bfs_s=${median_s[bfs]:--}
floor1_s=${median_s[floor1]:--}
floorn_s=${median_s[floor$floor_n]:--}
floor16_s=${median_s[floor16]:--}
# On 16 cores, floor ×N is already 16 concurrent listings.
[ "$floor16" = 0 ] || [ "$floor_n" != 16 ] || floor16_s=$floorn_s
ratio=$(ratio "$qjscan_s" "$find_s")
# Every in-memory copy of the document is in the resident set: it goes into its file as built.
memory=$(awk -v r="$rss" -v b="$playlist_bytes" 'BEGIN { if (b > 0) printf "%.2f", r * 1024 / b; else print "n/a" }')
mode=warm
[ "$cold" = 0 ] || mode=cold

seconds() { if [ "$1" = - ]; then echo -; else printf '%.4f' "$1"; fi; }

if [ "$tsv" = 1 ]; then
  floor_col=-
  [ -z "$floor" ] || floor_col=$floor_n
  printf '%s\t%.4f\t%.4f\t%s\t%s\t%s\t%s\t%s' "$files" "$find_s" "$qjscan_s" "$ratio" "$rss" \
    "$playlist_bytes" "$threads_tsv" "$memory"
  printf '\t%s\t%s\t%s\t%s\t%s\t%s' "$mode" "$(seconds "$bfs_s")" "$floor_col" "$(seconds "$floor1_s")" \
    "$(seconds "$floorn_s")" "$(seconds "$floor16_s")"
  printf '\t%s\t%s\t%s\t%s\n' "$(ratio "$qjscan_s" "$bfs_s")" "$(ratio "$qjscan_s" "$floor1_s")" \
    "$(ratio "$qjscan_s" "$floorn_s")" "$(ratio "$qjscan_s" "$floor16_s")"
  for note in ${notes[@]+"${notes[@]}"}; do printf 'run_bench.sh: %s\n' "$note" >&2; done
else
  # One line of a baseline: its median and its ratio to find.
  baseline() {
    [ "$2" != - ] || return 0
    printf '%-12s %8.3f s   %5s × find%s\n' "$1" "$2" "$(ratio "$2" "$find_s")" "${3:+   $3}"
  }
  printf 'tree         %s (%s files)\n' "$root" "$files"
  printf 'runs         %s each, median, timed by %s\n' "$runs" "$timer"
  if [ "$cold" = 1 ]; then
    printf 'cache        cold: page cache dropped before every run (sync; echo 3 > %s)\n' "$drop_file"
  else
    printf 'cache        warm: every command run once before the timed runs\n'
  fi
  printf 'threads      %s\n' "$threads_text"
  for note in ${notes[@]+"${notes[@]}"}; do printf 'note         %s\n' "$note"; done
  printf 'find         %8.3f s\n' "$find_s"
  baseline bfs "$bfs_s"
  baseline floor1 "$floor1_s" "list_floor -j 1: one thread listing"
  baseline "floor$floor_n" "$floorn_s" "list_floor -j $floor_n: $floor_n threads (nproc ${cores:-unknown})"
  [ "$floor_n" = 16 ] || baseline floor16 "$floor16_s" "list_floor -j 16: 16 concurrent listings"
  printf 'qjscan       %8.3f s\n' "$qjscan_s"
  printf 'ratio        %8s   qjscan / find\n' "$ratio"
  [ "$bfs_s" = - ] || printf '             %8s   qjscan / bfs\n' "$(ratio "$qjscan_s" "$bfs_s")"
  [ "$floor1_s" = - ] || printf '             %8s   qjscan / floor1\n' "$(ratio "$qjscan_s" "$floor1_s")"
  [ "$floorn_s" = - ] || printf '             %8s   qjscan / floor%s\n' "$(ratio "$qjscan_s" "$floorn_s")" "$floor_n"
  [ "$floor16_s" = - ] || [ "$floor_n" = 16 ] ||
    printf '             %8s   qjscan / floor16\n' "$(ratio "$qjscan_s" "$floor16_s")"
  printf 'peak RSS     %8s KiB qjscan\n' "$rss"
  printf 'playlist     %8s bytes\n' "$playlist_bytes"
  printf 'memory       %8s × playlist (peak RSS)\n' "$memory"
fi
