#!/usr/bin/env bash
# Queue mode on loopback: accepted runs/s of a signed 25 KB JSON push handed
# to Redis (-queue), beside the same push run locally, in the same run
# (target: at least half the local rate), and beside the same push refused
# by its rule (the HTTP and signature work alone, no run, no store); then
# runs/s end to end, with the entries stored meanwhile drained by 3 workers
# (-worker-only) on this machine, beside the raw posix_spawn loop of
# /bin/true with 3 threads (bench/spawn_loop.c), the anchor for command runs.
# Needs wrk, redis-server and redis-cli (scripts/install-deps --bench).
# Bounded: each load lasts DURATION seconds, the drain at most DRAIN_LIMIT;
# everything started here is stopped on exit.
set -euo pipefail
cd "$(dirname "$0")/.."

BIN=${KESTRUM_BIN:-build/kestrum}
DURATION=${DURATION:-10}
DRAIN_LIMIT=${DRAIN_LIMIT:-300}
CONNS=${CONNS:-64}
THREADS=${THREADS:-2}
LPORT=${LPORT:-19010}   # local runs
QPORT=${QPORT:-19011}   # queue mode
RPORT=${RPORT:-19012}   # redis

source bench/lib.sh

secret=bench-secret
body=bench/data/push_event.json
sig=$(openssl dgst -sha256 -hmac "$secret" -hex <"$body" | awk '{print $NF}')
head -c 32 /dev/urandom | base64 >"$work/queue-key"
cat >"$work/signed.yaml" <<YAML
- id: push
  execute-command: /bin/true
  response-message: accepted
  pass-environment-to-command:
    - {source: payload, name: ref, envname: REF}
  pass-file-to-command:
    - {source: raw-request-body, envname: PAYLOAD}
  trigger-rule:
    match:
      type: payload-hmac-sha256
      secret: $secret
      parameter: {source: header, name: X-Hub-Signature-256}
YAML
cat >"$work/post.lua" <<LUA
wrk.method = "POST"
local f = io.open("$body", "rb")
wrk.body = f:read("*a")
f:close()
wrk.headers["Content-Type"] = "application/json"
wrk.headers["X-Hub-Signature-256"] = "sha256=$sig"
LUA
sed "s/sha256=$sig/sha256=0$sig/" "$work/post.lua" >"$work/forged.lua"

redis-server --port "$RPORT" --bind 127.0.0.1 --save '' --appendonly no \
  --dir "$work" --logfile "$work/redis.log" &
pids+=($!)
wait_port "$RPORT"
url=redis://127.0.0.1:$RPORT
queue=(-queue "$url" -queue-key-file "$work/queue-key")

"$BIN" -ip 127.0.0.1 -port "$LPORT" -hooks "$work/signed.yaml" &
pids+=($!)
"$BIN" -ip 127.0.0.1 -port "$QPORT" -hooks "$work/signed.yaml" "${queue[@]}" &
pids+=($!)
wait_port "$LPORT"
wait_port "$QPORT"

echo "machine: $(nproc) cores; wrk -t$THREADS -c$CONNS -d${DURATION}s; body $(wc -c <"$body") bytes"
f=$(rps "http://127.0.0.1:$LPORT/hooks/push" -s "$work/forged.lua")
l=$(rps "http://127.0.0.1:$LPORT/hooks/push" -s "$work/post.lua")
q=$(rps "http://127.0.0.1:$QPORT/hooks/push" -s "$work/post.lua")
pct() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.0f", 100*a/b}'; }
echo "signed push, refused by rule: $f req/s (no run, no store)"
echo "signed push, run locally    : $l req/s"
echo "signed push, into the queue : $q req/s ($(pct "$q" "$l")% of local; target 50%; $(pct "$q" "$f")% of refused)"

stored=$(redis-cli -p "$RPORT" XLEN kestrum:runs)
start=$(date +%s.%N)
for _ in 1 2 3; do
  "$BIN" -hooks "$work/signed.yaml" "${queue[@]}" -worker-only &
  pids+=($!)
done
deadline=$(($(date +%s) + DRAIN_LIMIT))
while [[ $(redis-cli -p "$RPORT" XLEN kestrum:runs) -gt 0 ]]; do
  if [[ $(date +%s) -ge $deadline ]]; then
    echo "drain: not done after ${DRAIN_LIMIT}s ($(redis-cli -p "$RPORT" XLEN kestrum:runs) of $stored left)"
    exit 1
  fi
  sleep 0.1
done
end=$(date +%s.%N)
e2e=$(awk -v n="$stored" -v a="$start" -v b="$end" 'BEGIN {printf "%.0f", n/(b-a)}')
for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
cc -O2 -pthread -o "$work/spawn_loop" bench/spawn_loop.c
raw=$("$work/spawn_loop" 3 "$DURATION")
echo "3 workers, end to end       : $e2e runs/s ($stored runs)"
echo "raw posix_spawn, 3 threads  : $raw runs/s (workers at $(pct "$e2e" "$raw")%)"
