#!/usr/bin/env bash
# Generates the standard benchmark libraries and prints one table of qjscan against find, bfs and
# the listing floor on each.
#
# By default: small (a deep tree of 10,000 media directories, about 400,000 files) with a warm
# cache and, as root, with a cold one; flat (one directory of 200,000 files) warm; and a library
# served through a FUSE file system that delays every request, a stand-in for a network share,
# when a slowfs binary is given. --large adds large (about 4 million files), --flat2 adds flat2
# (one directory of 400,000 files), whose time ratio to flat shows whether a huge directory costs
# linearly (2.0) or worse. --nas times the share alone.
set -euo pipefail
export LC_ALL=C

usage() {
  cat <<'EOF_USAGE'
usage: run_all.sh [options]

options:
  -w, --work DIR     where the libraries are generated (default build/bench-data of this checkout)
  -n, --runs N       timed runs of each command on every row (default 7 on a warm cache, 3 on a
                     cold one and on the share, or $BENCH_RUNS)
  -b, --qjscan PATH  the qjscan binary (default build/release/qjscan of this checkout, or $QJSCAN)
  --timer WHICH      loop or hyperfine, as for run_bench.sh
  --large            also generate and time the large library (about 4 million files)
  --flat2            also generate and time flat2 (400,000 files in one directory) and print its
                     time ratio to flat
  --nas              time the simulated network share alone: a library of --nas-dirs
                     directories, nested 3 deep, generated into WORK/nas (WORK/nas-N for another
                     N) and mounted through slowfs with -o delay_us=200
  --slowfs PATH      the slowfs binary, a FUSE file system that waits on every request
                     (default $SLOWFS); with it the share is a row of the default table too,
                     without it that row is skipped; needed by --nas
  --nas-dirs N       media directories of the share's library (default 1000)
  -h, --help         this text

The cold row drops the page cache before every timed run (run_bench.sh --cold), which needs
root on Linux; for anyone else it is skipped with a note. The mount point of the share is a
fresh directory under TMPDIR, unmounted with fusermount3 -u and removed when the script ends.
Set QJSCAN_THREADS to fix qjscan's threads; the table shows them. run_bench.sh finds bfs and
list_floor as it does on its own ($BFS, $LIST_FLOOR).
EOF_USAGE
}

die() {
  printf 'run_all.sh: %s\n' "$*" >&2
  exit 1
}

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
work=$here/../build/bench-data
runs=${BENCH_RUNS:-}
bench_args=()
presets=(small flat)
nas_only=0
slowfs=${SLOWFS:-}
nas_dirs=1000

while [ $# -gt 0 ]; do
  case $1 in
    -w | --work) work=${2:?}; shift 2 ;;
    -n | --runs) runs=${2:?}; shift 2 ;;
    -b | --qjscan) bench_args+=(--qjscan "${2:?}"); shift 2 ;;
    --timer) bench_args+=(--timer "${2:?}"); shift 2 ;;
    --large) presets+=(large); shift ;;
    --flat2) presets+=(flat2); shift ;;
    --nas) nas_only=1; shift ;;
    --slowfs) slowfs=${2:?}; shift 2 ;;
    --nas-dirs) nas_dirs=${2:?}; shift 2 ;;
    -h | --help) usage; exit 0 ;;
    *) usage >&2; exit 2 ;;
  esac
done

case $nas_dirs in '' | *[!0-9]* | 0) die "--nas-dirs needs a positive number" ;; esac
case $runs in '' | [1-9] | [1-9]*[0-9]) ;; *) die "--runs needs a positive number" ;; esac

# The floor's second thread count, as run_bench.sh picks it: the cores, at least 2.
floor_n=$(nproc 2>/dev/null || getconf _NPROCESSORS_ONLN 2>/dev/null) || floor_n=2
case $floor_n in '' | *[!0-9]* | 0 | 1) floor_n=2 ;; esac

header() {
  printf '\n%-7s %-4s %8s %8s %8s %8s %8s %8s %8s %6s %6s %6s %6s %6s %9s %8s %5s  %s\n' \
    library mode files find_s bfs_s fl1_s "fl${floor_n}_s" fl16_s qjscan_s q/find q/bfs q/fl1 \
    "q/fl$floor_n" q/fl16 rss_KiB plist_MB mem_x threads
}

# A median in seconds to three places, or "-".
sec() { if [ "$1" = - ]; then echo -; else printf '%.3f' "$1"; fi; }

# One row of the table: NAME DIR RUNS [run_bench.sh options]; the medians go to find_s and
# qjscan_s under NAME.
declare -A find_s qjscan_s
row() {
  local name=$1 dir=$2 n=$3 mode_args=("${@:4}")
  local files f q ratio rss bytes threads memory mode b fn f1 fN f16 qb q1 qN q16
  IFS=$'\t' read -r files f q ratio rss bytes threads memory mode b fn f1 fN f16 qb q1 qN q16 < <(
    "$here/run_bench.sh" --tsv --runs "$n" ${mode_args[@]+"${mode_args[@]}"} \
      ${bench_args[@]+"${bench_args[@]}"} "$dir") || true
  [ -n "${q16:-}" ] || die "run_bench.sh failed on $dir"
  find_s[$name]=$f
  qjscan_s[$name]=$q
  printf '%-7s %-4s %8s %8s %8s %8s %8s %8s %8s %6s %6s %6s %6s %6s %9s %8.1f %5s  %s\n' "$name" \
    "$mode" "$files" "$(sec "$f")" "$(sec "$b")" "$(sec "$f1")" "$(sec "$fN")" "$(sec "$f16")" \
    "$(sec "$q")" "$ratio" "$qb" "$q1" "$qN" "$q16" "$rss" "$(awk -v b="$bytes" 'BEGIN { print b / 1e6 }')" "$memory" \
    "$threads"
}

skipped() { printf '%-7s %-4s %s\n' "$1" "$2" "skipped: $3"; }

# A cold cache is had by dropping it, which run_bench.sh --cold does as root on Linux alone.
can_drop() {
  [ "$(uname -s)" = Linux ] && [ "$(id -u)" = 0 ] && [ -w /proc/sys/vm/drop_caches ]
}

# Leaves the share's mount point unmounted and removed, whatever ended the script.
mnt=
mounted=0
unmount() {
  [ -n "$mnt" ] || return 0
  if [ "$mounted" = 1 ]; then
    # A run that was just interrupted may still hold the mount for a moment.
    for _ in 1 2 3 4 5; do
      fusermount3 -u "$mnt" 2>/dev/null && { mounted=0; break; }
      sleep 1
    done
    if [ "$mounted" = 1 ]; then
      printf 'run_all.sh: could not unmount %s; run fusermount3 -u %s\n' "$mnt" "$mnt" >&2
      return 0
    fi
  fi
  rmdir "$mnt" 2>/dev/null || true
}

mkdir -p "$work"
work=$(cd "$work" && pwd)

# The share: its library generated, then served by slowfs on a fresh mount point ($mnt).
nas_lib=$work/nas
[ "$nas_dirs" = 1000 ] || nas_lib=$work/nas-$nas_dirs
check_slowfs() {
  [ -x "$slowfs" ] || die "$slowfs: not an executable (the slowfs binary; see bench/README.md)"
  command -v fusermount3 >/dev/null 2>&1 || die "fusermount3 is not installed (the fuse3 package)"
}
mount_nas() {
  mnt=$(mktemp -d "${TMPDIR:-/tmp}/qjnas.XXXXXX") || die "cannot create a mount point in ${TMPDIR:-/tmp}"
  trap unmount EXIT
  trap 'exit 130' INT
  trap 'exit 143' TERM HUP
  "$slowfs" "$nas_lib" "$mnt" -o delay_us=200 || die "$slowfs could not mount $nas_lib on $mnt"
  mounted=1
  # slowfs returns once mounted; wait a little in case it is still coming up.
  for _ in $(seq 50); do
    [ "$(stat -c %d "$mnt")" != "$(stat -c %d "$mnt/..")" ] && break
    sleep 0.1
  done
  [ "$(stat -c %d "$mnt")" != "$(stat -c %d "$mnt/..")" ] || die "$nas_lib did not show on $mnt"
}
# Every request waits 200 µs, standing in for the round trip to a file server; find then takes
# seconds on a library it reads in a fraction of one from the cache, so three runs do.
nas_row() {
  mount_nas
  row nas "$mnt" "${runs:-3}" --floor16
  unmount
  mnt=
}

if [ "$nas_only" = 1 ]; then
  [ -n "$slowfs" ] || die "--nas needs the slowfs binary: pass --slowfs PATH or set SLOWFS (see bench/README.md)"
  check_slowfs
  python3 "$here/gen_library.py" "$nas_lib" --dirs "$nas_dirs" --depth 3
  printf '%s served by slowfs, 200 µs per request\n' "$nas_lib"
  header
  nas_row
  exit 0
fi

[ -z "$slowfs" ] || check_slowfs
for p in "${presets[@]}"; do
  python3 "$here/gen_library.py" "$work/$p" --preset "$p"
done
[ -z "$slowfs" ] || python3 "$here/gen_library.py" "$nas_lib" --dirs "$nas_dirs" --depth 3

header
for p in "${presets[@]}"; do
  row "$p" "$work/$p" "${runs:-7}"
  if [ "$p" = small ]; then
    if can_drop; then
      row small "$work/small" "${runs:-3}" --cold
    else
      skipped small cold "dropping the page cache needs root on Linux"
    fi
  fi
done
if [ -n "$slowfs" ]; then
  nas_row
else
  skipped nas warm "no slowfs binary (--slowfs PATH or \$SLOWFS; see bench/README.md)"
fi

printf '\nfl%s: the floor on %s threads (nproc, at least 2); fl16: 16 concurrent listings, on the cold\n' \
  "$floor_n" "$floor_n"
printf 'rows and the share only.\n'
[ -z "$slowfs" ] || printf 'nas: %s served by slowfs, 200 µs per request.\n' "$nas_lib"

# Twice the entries in one directory should take twice the time; much more means a cost that
# grows faster than the directory.
if [ -n "${qjscan_s[flat2]:-}" ]; then
  awk -v q2="${qjscan_s[flat2]}" -v q1="${qjscan_s[flat]}" -v f2="${find_s[flat2]}" -v f1="${find_s[flat]}" \
    'BEGIN { printf "flat2/flat time ratio: qjscan %.2f, find %.2f (2.00 is linear)\n", q2 / q1, f2 / f1 }'
fi
