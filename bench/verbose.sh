#!/usr/bin/env bash
# Cost of request logging on loopback: requests/s of GET / with the process
# log silenced, and with every access line appended to a file (-logfile,
# which turns verbose output on). Needs wrk (scripts/install-deps --bench).
# The two runs alternate ROUNDS times, so that load from elsewhere on the
# machine falls on both; the medians are reported. Bounded: each run lasts
# DURATION seconds; everything started here is stopped on exit.
set -euo pipefail
cd "$(dirname "$0")/.."

BIN=${KESTRUM_BIN:-build/kestrum}
DURATION=${DURATION:-10}
CONNS=${CONNS:-64}
THREADS=${THREADS:-2}
ROUNDS=${ROUNDS:-3}
KPORT=${KPORT:-19010}

source bench/lib.sh

# Starts kestrum with the extra options given, measures GET / into
# $work/rps, stops it. Runs in this shell, so that the trap knows the pid.
measure() {
  "$BIN" -ip 127.0.0.1 -port "$KPORT" -hooks "$work/hooks.yaml" -nopanic "$@" \
    2>"$work/stderr" &
  pids=($!)
  wait_port "$KPORT"
  rps "http://127.0.0.1:$KPORT/" > "$work/rps"
  kill "${pids[0]}"
  wait "${pids[0]}" 2>/dev/null || true
  pids=()
}

median() { sort -n | awk '{v[NR] = $1} END {print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }

echo "machine: $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg); wrk -t$THREADS -c$CONNS -d${DURATION}s; $ROUNDS rounds"
quiet=()
logged=()
for round in $(seq 1 "$ROUNDS"); do
  rm -f "$work/kestrum.log"
  measure
  quiet+=("$(cat "$work/rps")")
  measure -logfile "$work/kestrum.log"
  logged+=("$(cat "$work/rps")")
  lines=$(grep -c ' | GET /$' "$work/kestrum.log" || true)
  echo "round $round: silenced ${quiet[-1]} req/s, -logfile ${logged[-1]} req/s ($lines access lines)"
done
q=$(printf '%s\n' "${quiet[@]}" | median)
l=$(printf '%s\n' "${logged[@]}" | median)
echo "kestrum GET /, log silenced      : $q req/s (median)"
echo "kestrum GET /, -logfile (verbose): $l req/s (median, $(awk -v a="$l" -v b="$q" 'BEGIN {printf "%.0f", 100*a/b}')% of silenced)"
