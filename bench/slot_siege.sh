#!/usr/bin/env bash
# Builds a release tree and measures how a paired client fares while many local
# clients drip their request heads to hold every connection slot of lirn-gateway
# (bench/slot_siege.cpp). Over an empty index: the figure is about connections.
#
#   bench/slot_siege.sh [--build DIR] [--attackers 200] [--seconds 30] [--interval-ms 500]
#                       [--drip-ms 1000] [--min-ok 0.9] [--port 19477]
#
# With --gateway PATH the given lirn-gateway is measured instead of the built one.
set -euo pipefail
cd "$(dirname "$0")/.."

build=build/release
gateway=
pass=()
while [[ $# -gt 0 ]]; do
  case "$1" in
    --build) build="$2"; shift 2 ;;
    --gateway) gateway="$2"; shift 2 ;;
    -h|--help) sed -n '2,9p' "$0"; exit 0 ;;
    *) pass+=("$1"); shift ;;
  esac
done

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DLIRN_TESTS=OFF >/dev/null
cmake --build "$build" -j 4 --target lirn-cli lirn-gateway slot_siege
gateway="${gateway:-$build/lirn-gateway}"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/home"
HOME="$work/home" LIRN_HOME="$work/home" "$build/lirn-cli" --db "$work/lirn.db" index >/dev/null
echo "descriptor limit (ulimit -n): $(ulimit -n) soft, $(ulimit -Hn) hard; $(nproc) processors"
HOME="$work/home" LIRN_HOME="$work/home" "$build/bench/slot_siege" --gateway "$gateway" --db "$work/lirn.db" \
  --log "$work/gateway.log" "${pass[@]}"
