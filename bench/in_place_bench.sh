#!/bin/sh
# Times a playlist written over in place: wall time and peak RSS of whole runs, for one or more
# builds of qjscan in turn, on the same library.
#
#   bench/in_place_bench.sh [--runs N] [--prefix URL] ROOT QJSCAN [QJSCAN...]
#
# The playlist goes to -out in a scratch folder that root owns and the user nobody may not
# write, and the playlist itself is nobody's: each run, as nobody, finds that the folder takes
# no new file and writes the old playlist over in place. Needs root (to make that folder and to
# switch to nobody) and /usr/bin/time. Each QJSCAN is copied into the scratch folder, so that
# nobody can run it whatever the build tree's permissions; ROOT must be readable by nobody.
set -eu

runs=5
prefix=http://localhost:8000
while [ $# -gt 0 ]; do
  case $1 in
    --runs) runs=$2; shift 2 ;;
    --prefix) prefix=$2; shift 2 ;;
    --) shift; break ;;
    -*) echo "unknown option: $1" >&2; exit 2 ;;
    *) break ;;
  esac
done
if [ $# -lt 2 ]; then
  echo "usage: $0 [--runs N] [--prefix URL] ROOT QJSCAN [QJSCAN...]" >&2
  exit 2
fi
root=$1
shift
if [ "$(id -u)" != 0 ]; then
  echo "$0: needs root, to make a folder nobody may not write and to run as nobody" >&2
  exit 2
fi

scratch=$(mktemp -d "${TMPDIR:-/tmp}/qjscan-in-place.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
chmod 755 "$scratch"
mkdir -m 755 "$scratch/out"
playlist=$scratch/out/playlist.json

i=0
for bin in "$@"; do
  i=$((i + 1))
  cp "$bin" "$scratch/qjscan.$i"
  chmod 755 "$scratch/qjscan.$i"
done

# The old playlist: a whole one of the same library, so that the new one is as long.
"$scratch/qjscan.1" -dir "$root" -prefix "$prefix" -out "$playlist" -q
chown 65534:65534 "$playlist"
inode=$(stat -c %i "$playlist")
echo "tree      $root"
echo "playlist  $(stat -c %s "$playlist") bytes, written in place as nobody"
echo "runs      $runs of each, in turn"

asNobody() {
  setpriv --reuid=65534 --regid=65534 --clear-groups -- "$@"
}

# Warm the cache: one untimed run of each.
i=0
for bin in "$@"; do
  i=$((i + 1))
  asNobody "$scratch/qjscan.$i" -dir "$root" -prefix "$prefix" -out "$playlist" -q
done

r=0
while [ "$r" -lt "$runs" ]; do
  r=$((r + 1))
  i=0
  for bin in "$@"; do
    i=$((i + 1))
    /usr/bin/time -v -o "$scratch/time.$i.$r" \
      setpriv --reuid=65534 --regid=65534 --clear-groups -- \
      "$scratch/qjscan.$i" -dir "$root" -prefix "$prefix" -out "$playlist" -q
    if [ "$(stat -c %i "$playlist")" != "$inode" ]; then
      echo "$0: $bin replaced the playlist instead of writing it in place" >&2
      exit 1
    fi
  done
done

# The median of the numbers on standard input.
median() {
  sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

i=0
for bin in "$@"; do
  i=$((i + 1))
  wall=$(cat "$scratch"/time."$i".* | awk -F': ' '/Elapsed \(wall clock\)/ {
    n = split($2, t, ":"); s = 0; for (k = 1; k <= n; ++k) s = s * 60 + t[k]; print s }' | median)
  rss=$(cat "$scratch"/time."$i".* | awk -F': ' '/Maximum resident set size/ { print $2 }' | median)
  walls=$(cat "$scratch"/time."$i".* | awk -F': ' '/Elapsed \(wall clock\)/ { printf "%s ", $2 }')
  printf '%-40s wall %6.2f s (median; %s)  peak RSS %6d MiB (median)\n' "$bin" "$wall" "$walls" \
    $((rss / 1024))
done
