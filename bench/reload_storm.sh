#!/usr/bin/env bash
# Reload storm on loopback: rewrites a hooks file and sends SIGUSR1/SIGHUP
# RELOADS times in all while wrk hammers a hook that every version of the
# file keeps. Reports the client's errors (must be 0: the hook never
# disappears) and checks that the final registry matches the last file.
# Needs wrk (scripts/install-deps --bench). Bounded by RELOADS.
set -euo pipefail
cd "$(dirname "$0")/.."

BIN=${KESTRUM_BIN:-build/kestrum}
RELOADS=${RELOADS:-2000}
PORT=${PORT:-19010}

work=$(mktemp -d)
pid=""
cleanup() {
  [[ -n "$pid" ]] && kill "$pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

version() {  # n -> a hooks file whose second hook is named after n's parity
  # Every version has the same length, so a write in place never leaves a
  # shorter, truncated file for a reload to see.
  printf '[{"id":"stable","response-message":"ok"},{"id":"v%d","response-message":"%06d"}]\n' \
    $(( $1 % 2 )) "$1"
}
version 0 > "$work/hooks.json"

"$BIN" -ip 127.0.0.1 -port "$PORT" -hotreload -nopanic -hooks "$work/hooks.json" &
pid=$!
for _ in $(seq 1 100); do
  (exec 3<>/dev/tcp/127.0.0.1/"$PORT") 2>/dev/null && break
  sleep 0.05
done

wrk -t1 -c16 -d600s "http://127.0.0.1:$PORT/hooks/stable" > "$work/wrk.txt" &
wrk_pid=$!
start=$(date +%s.%N)
for i in $(seq 1 "$RELOADS"); do
  # Half the reloads come from file writes (the watcher), half from signals.
  version "$i" | dd of="$work/hooks.json" conv=notrunc status=none
  if (( i % 2 == 0 )); then kill -USR1 "$pid"; else kill -HUP "$pid"; fi
done
end=$(date +%s.%N)
sleep 0.5
kill -INT "$wrk_pid"
wait "$wrk_pid" || true

last=$RELOADS
want="v$(( last % 2 ))"
other="v$(( (last + 1) % 2 ))"
got_want=$(curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:$PORT/hooks/$want")
got_other=$(curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:$PORT/hooks/$other")
body=$(curl -s "http://127.0.0.1:$PORT/hooks/$want")
last=$(printf '%06d' "$last")

echo "reloads: $RELOADS in $(awk -v a="$start" -v b="$end" 'BEGIN {printf "%.1f", b-a}') s"
grep -E 'requests in|Non-2xx|Socket errors' "$work/wrk.txt" || true
echo "final registry: /hooks/$want -> $got_want ($body), /hooks/$other -> $got_other"
kill -0 "$pid" && echo "server: still running"
if grep -q 'Non-2xx\|Socket errors' "$work/wrk.txt" || [[ "$got_want" != 200 || "$body" != "$last" || "$got_other" != 404 ]]; then
  echo "FAIL"
  exit 1
fi
echo "OK"
