#!/usr/bin/env bash
# Runs the benchmarks: installs what is missing (ripgrep, GNU time), builds a release
# tree, generates (or reuses) a synthetic corpus and prints the table of medians,
# min-max and ratios against the goals.
#
#   bench/run.sh [--size 100M] [--seed 42] [--repeat 9] [--build-repeat 3] [--work DIR]
#
# The corpus and the indexes stay in the work folder (default build/bench-data) so a
# second run at the same size and seed skips the generation.
set -euo pipefail
cd "$(dirname "$0")/.."

size=100M seed=42 repeat=9 build_repeat=3 work=build/bench-data
while [[ $# -gt 0 ]]; do
  case "$1" in
    --size) size="$2"; shift 2 ;;
    --seed) seed="$2"; shift 2 ;;
    --repeat) repeat="$2"; shift 2 ;;
    --build-repeat) build_repeat="$2"; shift 2 ;;
    --work) work="$2"; shift 2 ;;
    -h|--help) sed -n '2,10p' "$0"; exit 0 ;;
    *) echo "run.sh: unknown argument $1" >&2; exit 2 ;;
  esac
done

./scripts/setup.sh --bench
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DLIRN_TESTS=OFF >/dev/null
cmake --build build/release -j "$(nproc)"
exec build/release/bench/bench_run --bin build/release/bench --cli build/release/lirn-cli \
  --work "$work" --size "$size" --seed "$seed" --repeat "$repeat" --build-repeat "$build_repeat"
