#!/usr/bin/env bash
# Builds the release flavour and runs every benchmark (or those named), printing their ratios.
#   bench/run.sh [name ...]
set -euo pipefail
cd "$(dirname "$0")/.."
[ -f build/release/build.ninja ] || cmake --preset release >/dev/null
cmake --build build/release >/dev/null
names=("$@")
if ((${#names[@]} == 0)); then
  for f in build/release/bin/bench_*; do names+=("${f##*/bench_}"); done
fi
# Every benchmark runs; the exit status says whether any missed its target or failed. A target
# line that says MISSED counts even where the benchmark's own status does not say so.
missed=()
out=$(mktemp)
trap 'rm -f "$out"' EXIT
for n in "${names[@]}"; do
  echo "== $n"
  if ! "build/release/bin/bench_$n" | tee "$out" || grep -q ': MISSED$' "$out"; then
    missed+=("$n")
  fi
done
if ((${#missed[@]} != 0)); then
  echo "missed or failed: ${missed[*]}"
  exit 1
fi
