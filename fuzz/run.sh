#!/usr/bin/env bash
# Builds the fuzz targets (the fuzz preset) and runs each on its seed corpus for a bounded time,
# FUZZ_SECONDS each (60 by default). New inputs go to a scratch corpus, so the committed seeds
# stay small; an input that makes a target fail is kept in build/fuzz/artifacts.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${FUZZ_SECONDS:-60}"

cmake --workflow --preset fuzz

scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT
artifacts=build/fuzz/artifacts
mkdir -p "$artifacts"
status=0
for corpus in fuzz/corpus/*/; do
  name="$(basename "$corpus")"
  mkdir -p "$scratch/$name"
  echo "fuzzing $name for ${seconds}s"
  if ! "build/fuzz/${name}_fuzz" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=1024 \
    -artifact_prefix="$artifacts/$name-" "$scratch/$name" "$corpus" >"$scratch/$name.log" 2>&1; then
    echo "fuzz target $name failed:"
    tail -n 40 "$scratch/$name.log"
    status=1
  else
    grep -E '^Done [0-9]+ runs' "$scratch/$name.log" || true
  fi
done
exit "$status"
