#!/usr/bin/env bash
# Generates the standard benchmark libraries and prints one table of qjscan against find on each.
#
# small is a deep tree of 10,000 media directories (about 400,000 files); flat and flat2 are one
# directory of 200,000 and 400,000 files, whose time ratio shows whether a huge directory costs
# linearly (2.0) or worse. large (about 4 million files) is generated and timed only with --large.
set -euo pipefail
export LC_ALL=C

usage() {
  cat <<'EOF'
usage: run_all.sh [options]

options:
  -w, --work DIR     where the libraries are generated (default build/bench-data of this checkout)
  -n, --runs N       timed runs of each command per library (default 7)
  -b, --qjscan PATH  the qjscan binary (default build/release/qjscan of this checkout, or $QJSCAN)
  --timer WHICH      auto, hyperfine or loop, as for run_bench.sh
  --large            also generate and time the large library (about 4 million files)
  -h, --help         this text
EOF
}

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
work=$here/../build/bench-data
runs=${BENCH_RUNS:-7}
bench_args=()
presets=(small flat flat2)

while [ $# -gt 0 ]; do
  case $1 in
    -w | --work) work=${2:?}; shift 2 ;;
    -n | --runs) runs=${2:?}; shift 2 ;;
    -b | --qjscan) bench_args+=(--qjscan "${2:?}"); shift 2 ;;
    --timer) bench_args+=(--timer "${2:?}"); shift 2 ;;
    --large) presets+=(large); shift ;;
    -h | --help) usage; exit 0 ;;
    *) usage >&2; exit 2 ;;
  esac
done

mkdir -p "$work"
for p in "${presets[@]}"; do
  python3 "$here/gen_library.py" "$work/$p" --preset "$p"
done

declare -A find_s qjscan_s
printf '\n%-7s %9s %9s %9s %7s %10s %11s\n' library files find_s qjscan_s ratio rss_KiB playlist_MB
for p in "${presets[@]}"; do
  IFS=$'\t' read -r files f q ratio rss bytes < <(
    "$here/run_bench.sh" --tsv --runs "$runs" ${bench_args[@]+"${bench_args[@]}"} "$work/$p")
  find_s[$p]=$f
  qjscan_s[$p]=$q
  printf '%-7s %9s %9.3f %9.3f %7s %10s %11.1f\n' "$p" "$files" "$f" "$q" "$ratio" "$rss" \
    "$(awk -v b="$bytes" 'BEGIN { print b / 1e6 }')"
done

# Twice the entries in one directory should take twice the time; much more means a cost that
# grows faster than the directory.
awk -v q2="${qjscan_s[flat2]}" -v q1="${qjscan_s[flat]}" -v f2="${find_s[flat2]}" -v f1="${find_s[flat]}" \
  'BEGIN { printf "\nflat2/flat time ratio: qjscan %.2f, find %.2f (2.00 is linear)\n", q2 / q1, f2 / f1 }'
