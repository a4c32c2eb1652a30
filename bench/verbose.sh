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

work=$(mktemp -d)
pid=
cleanup() {
  if [[ -n "$pid" ]]; then kill "$pid" 2>/dev/null || true; fi
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

cat > "$work/hooks.yaml" <<'YAML'
- id: bench
  execute-command: /bin/true
  response-message: ok
YAML

wait_port() {
  for _ in $(seq 1 100); do
    if (exec 3<>/dev/tcp/127.0.0.1/"$1") 2>/dev/null; then return 0; fi
    sleep 0.05
  done
  echo "port $1 did not open" >&2
  return 1
}

rps() {  # url -> requests/s
  wrk -t"$THREADS" -c"$CONNS" -d"${DURATION}s" "$1" | awk '/Requests\/sec/ {print $2}'
}

# Starts kestrum with the extra options given, measures GET / into
# $work/rps, stops it. Runs in this shell, so that the trap knows $pid.
measure() {
  "$BIN" -ip 127.0.0.1 -port "$KPORT" -hooks "$work/hooks.yaml" -nopanic "$@" \
    2>"$work/stderr" &
  pid=$!
  wait_port "$KPORT"
  rps "http://127.0.0.1:$KPORT/" > "$work/rps"
  kill "$pid"
  wait "$pid" 2>/dev/null || true
  pid=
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
