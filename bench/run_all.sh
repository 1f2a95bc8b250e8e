#!/usr/bin/env bash
# Generates the standard benchmark libraries and prints one table of qjscan against find on each.
#
# small is a deep tree of 10,000 media directories (about 400,000 files); flat and flat2 are one
# directory of 200,000 and 400,000 files, whose time ratio shows whether a huge directory costs
# linearly (2.0) or worse. large (about 4 million files) is generated and timed only with --large.
# --nas times a library served through a FUSE file system that delays every request instead: a
# stand-in for a network share.
set -euo pipefail
export LC_ALL=C

usage() {
  cat <<'EOF'
usage: run_all.sh [options]

options:
  -w, --work DIR     where the libraries are generated (default build/bench-data of this checkout)
  -n, --runs N       timed runs of each command per library (default 7, 3 with --nas, or
                     $BENCH_RUNS)
  -b, --qjscan PATH  the qjscan binary (default build/release/qjscan of this checkout, or $QJSCAN)
  --timer WHICH      loop or hyperfine, as for run_bench.sh
  --large            also generate and time the large library (about 4 million files)
  --nas              time a simulated network share instead of the standard libraries: a
                     library of --nas-dirs directories, nested 3 deep, generated into WORK/nas
                     (WORK/nas-N for another N) and mounted through slowfs with
                     -o delay_us=200; 3 runs unless -n or $BENCH_RUNS says otherwise
  --slowfs PATH      the slowfs binary, a FUSE file system that waits on every request
                     (default $SLOWFS); needed by --nas
  --nas-dirs N       media directories of the --nas library (default 1000)
  -h, --help         this text

The mount point of --nas is a fresh directory under TMPDIR, unmounted with fusermount3 -u and
removed when the script ends. Set QJSCAN_THREADS to fix qjscan's threads; the table shows them.
EOF
}

die() {
  printf 'run_all.sh: %s\n' "$*" >&2
  exit 1
}

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
work=$here/../build/bench-data
runs=${BENCH_RUNS:-}
bench_args=()
presets=(small flat flat2)
nas=0
slowfs=${SLOWFS:-}
nas_dirs=1000

while [ $# -gt 0 ]; do
  case $1 in
    -w | --work) work=${2:?}; shift 2 ;;
    -n | --runs) runs=${2:?}; shift 2 ;;
    -b | --qjscan) bench_args+=(--qjscan "${2:?}"); shift 2 ;;
    --timer) bench_args+=(--timer "${2:?}"); shift 2 ;;
    --large) presets+=(large); shift ;;
    --nas) nas=1; shift ;;
    --slowfs) slowfs=${2:?}; shift 2 ;;
    --nas-dirs) nas_dirs=${2:?}; shift 2 ;;
    -h | --help) usage; exit 0 ;;
    *) usage >&2; exit 2 ;;
  esac
done

case $nas_dirs in '' | *[!0-9]* | 0) die "--nas-dirs needs a positive number" ;; esac

header() {
  printf '\n%-7s %9s %9s %9s %7s %10s %11s %6s  %s\n' library files find_s qjscan_s ratio rss_KiB \
    playlist_MB mem_x threads
}

# One row of the table; the find and qjscan medians go to find_s and qjscan_s.
declare -A find_s qjscan_s
row() {
  local name=$1 dir=$2 files f q ratio rss bytes threads memory
  IFS=$'\t' read -r files f q ratio rss bytes threads memory < <(
    "$here/run_bench.sh" --tsv --runs "$runs" ${bench_args[@]+"${bench_args[@]}"} "$dir") || true
  [ -n "${memory:-}" ] || die "run_bench.sh failed on $dir"
  find_s[$name]=$f
  qjscan_s[$name]=$q
  printf '%-7s %9s %9.3f %9.3f %7s %10s %11.1f %6s  %s\n' "$name" "$files" "$f" "$q" "$ratio" \
    "$rss" "$(awk -v b="$bytes" 'BEGIN { print b / 1e6 }')" "$memory" "$threads"
}

# Leaves the --nas mount point unmounted and removed, whatever ended the script.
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

if [ "$nas" = 1 ]; then
  # Every request waits 200 µs, standing in for the round trip to a file server; find then takes
  # seconds on a library it reads in a fraction of one from the cache, so three runs do.
  runs=${runs:-3}
  [ -n "$slowfs" ] || die "--nas needs the slowfs binary: pass --slowfs PATH or set SLOWFS (see bench/README.md)"
  [ -x "$slowfs" ] || die "$slowfs: not an executable (the slowfs binary; see bench/README.md)"
  command -v fusermount3 >/dev/null 2>&1 || die "fusermount3 is not installed (the fuse3 package)"
  lib=$work/nas
  [ "$nas_dirs" = 1000 ] || lib=$work/nas-$nas_dirs
  python3 "$here/gen_library.py" "$lib" --dirs "$nas_dirs" --depth 3
  mnt=$(mktemp -d "${TMPDIR:-/tmp}/qjnas.XXXXXX") || die "cannot create a mount point in ${TMPDIR:-/tmp}"
  trap unmount EXIT
  trap 'exit 130' INT
  trap 'exit 143' TERM HUP
  "$slowfs" "$lib" "$mnt" -o delay_us=200 || die "$slowfs could not mount $lib on $mnt"
  mounted=1
  # slowfs returns once mounted; wait a little in case it is still coming up.
  for _ in $(seq 50); do
    [ "$(stat -c %d "$mnt")" != "$(stat -c %d "$mnt/..")" ] && break
    sleep 0.1
  done
  [ "$(stat -c %d "$mnt")" != "$(stat -c %d "$mnt/..")" ] || die "$lib did not show on $mnt"
  printf '%s served by slowfs on %s, 200 µs per request\n' "$lib" "$mnt"
  header
  row nas "$mnt"
  exit 0
fi

runs=${runs:-7}
for p in "${presets[@]}"; do
  python3 "$here/gen_library.py" "$work/$p" --preset "$p"
done

header
for p in "${presets[@]}"; do
  row "$p" "$work/$p"
done

# Twice the entries in one directory should take twice the time; much more means a cost that
# grows faster than the directory.
awk -v q2="${qjscan_s[flat2]}" -v q1="${qjscan_s[flat]}" -v f2="${find_s[flat2]}" -v f1="${find_s[flat]}" \
  'BEGIN { printf "\nflat2/flat time ratio: qjscan %.2f, find %.2f (2.00 is linear)\n", q2 / q1, f2 / f1 }'
