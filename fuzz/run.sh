#!/usr/bin/env bash
# Runs the fuzz targets of the fuzz program, each for a set time, several at once, and
# prints one line per target. Seeds are written anew from the fixtures on every run;
# each target's corpus grows in <work>/corpus/<target> from run to run. Fails when any
# target finds a crash, a hang, a leak or a sanitizer report; the input is kept in
# <work>/findings/<target>/ and the command that replays it is printed.
#
# Usage: fuzz/run.sh [--bin PATH] [--seconds N | --total N] [--jobs N] [--work DIR] [target...]
#                    [-- libFuzzer flags...]
#   --seconds N  each target runs N seconds (default 60)
#   --total N    the whole run takes about N seconds, however many targets there are:
#                each target gets its share (at least 1 s)
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
bin="$root/build/fuzz/fuzz/lirn_fuzz"
seconds=60
total=""
jobs=4
work="$root/build/fuzz/work"
targets=()
extra=()
while [[ $# -gt 0 ]]; do
  case "$1" in
    --bin) bin="$2"; shift 2 ;;
    --seconds) seconds="$2"; shift 2 ;;
    --total) total="$2"; shift 2 ;;
    --jobs) jobs="$2"; shift 2 ;;
    --work) work="$2"; shift 2 ;;
    -h|--help) sed -n '2,13p' "$0"; exit 0 ;;
    --) shift; extra=("$@"); break ;;
    -*) echo "run.sh: unknown option $1" >&2; exit 2 ;;
    *) targets+=("$1"); shift ;;
  esac
done
if [[ ! -x "$bin" ]]; then
  echo "run.sh: no fuzz program at $bin (build it with: make build-fuzz)" >&2
  exit 2
fi
if [[ ${#targets[@]} -eq 0 ]]; then
  mapfile -t targets < <(LIRN_FUZZ_TARGET=list "$bin")
fi
if [[ -n "$total" ]]; then
  rounds=$(((${#targets[@]} + jobs - 1) / jobs))
  seconds=$((total / rounds))
  [[ $seconds -ge 1 ]] || seconds=1
fi

# One target: seeds, then the fuzzer for the set time. The outcome goes to its log.
run_target() {
  local t="$1" seeds="$work/seeds/$1" corpus="$work/corpus/$1" found="$work/findings/$1" tmp="$tmp_base/$1"
  rm -rf "$seeds" "$tmp"
  mkdir -p "$corpus" "$found" "$tmp" "$work/logs"
  local log="$work/logs/$t.log"
  if ! TMPDIR="$tmp" LIRN_FUZZ_TARGET="$t" LIRN_FUZZ_SEEDS="$seeds" "$bin" >"$log" 2>&1; then
    echo "seeds 0" >"$work/logs/$t.result"
    return 0
  fi
  local start=$SECONDS rc=0
  TMPDIR="$tmp" LIRN_FUZZ_TARGET="$t" "$bin" -max_total_time="$seconds" -timeout=20 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$found/" "${extra[@]}" "$corpus" "$seeds" >>"$log" 2>&1 || rc=$?
  echo "$rc $((SECONDS - start))" >"$work/logs/$t.result"
  rm -rf "$tmp"
}

# Scratch stores are rewritten for every input: a memory file system keeps that cheap.
tmp_base="$work/tmp"
if [[ -d /dev/shm && -w /dev/shm ]]; then
  tmp_base="$(mktemp -d /dev/shm/lirn-fuzz-run.XXXXXX)"
  trap 'rm -rf "$tmp_base"' EXIT
fi
mkdir -p "$work/logs"
rm -f "$work"/logs/*.result
running=0
for t in "${targets[@]}"; do
  run_target "$t" &
  running=$((running + 1))
  if [[ $running -ge $jobs ]]; then
    wait -n || true
    running=$((running - 1))
  fi
done
wait

# The last coverage line and the final statistics of a log.
stat_of() { sed -n "s/^stat::$2: *//p" "$1" | tail -1; }
failed=0
printf '%-16s %6s %10s %8s %6s %6s %6s %7s  %s\n' target secs execs exec/s cov ft corpus slowest result
for t in "${targets[@]}"; do
  log="$work/logs/$t.log"
  read -r rc secs < "$work/logs/$t.result" || { rc="?"; secs="?"; }
  last=$(grep -E '^#[0-9]+.*cov: ' "$log" | tail -1 || true)
  cov=$(sed -n 's/.* cov: \([0-9]*\).*/\1/p' <<<"$last")
  ft=$(sed -n 's/.* ft: \([0-9]*\).*/\1/p' <<<"$last")
  corp=$(sed -n 's/.* corp: \([0-9]*\).*/\1/p' <<<"$last")
  result=ok
  if [[ "$rc" == seeds ]]; then
    failed=1
    result="FAILED (the seeds could not be written)"
  elif [[ "$rc" != 0 ]]; then
    failed=1
    artifact=$(ls -t "$work/findings/$t/" 2>/dev/null | head -1 || true)
    result="FAILED (exit $rc${artifact:+, input $work/findings/$t/$artifact})"
  fi
  printf '%-16s %6s %10s %8s %6s %6s %6s %7s  %s\n' "$t" "$secs" "$(stat_of "$log" number_of_executed_units)" \
    "$(stat_of "$log" average_exec_per_sec)" "${cov:-?}" "${ft:-?}" "${corp:-?}" \
    "$(stat_of "$log" slowest_unit_time_sec)s" "$result"
done
if [[ $failed -ne 0 ]]; then
  for t in "${targets[@]}"; do
    read -r rc _ < "$work/logs/$t.result" || rc="?"
    [[ "$rc" == 0 ]] && continue
    echo
    echo "=== $t: $work/logs/$t.log"
    grep -m1 -A24 -E '^==[0-9]+==(ERROR|WARNING)|runtime error:|^lirn_fuzz: |ERROR: libFuzzer' \
      "$work/logs/$t.log" | cut -c1-240 || tail -20 "$work/logs/$t.log"
    artifact=$(ls -t "$work/findings/$t/" 2>/dev/null | head -1 || true)
    [[ -n "$artifact" ]] && echo "replay: LIRN_FUZZ_TARGET=$t $bin $work/findings/$t/$artifact"
  done
  exit 1
fi
