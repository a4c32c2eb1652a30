#!/usr/bin/env bash
# Load test on loopback: requests/s of kestrum (GET / and a hook without
# rules) beside nginx's `return 200` on the same machine, in the same run.
# Needs wrk and nginx (scripts/install-deps --bench). Bounded: each run lasts
# DURATION seconds; everything started here is stopped on exit.
set -euo pipefail
cd "$(dirname "$0")/.."

BIN=${KESTRUM_BIN:-build/kestrum}
DURATION=${DURATION:-10}
CONNS=${CONNS:-64}
THREADS=${THREADS:-2}
KPORT=${KPORT:-19000}
NPORT=${NPORT:-19001}

source bench/lib.sh

cat > "$work/nginx.conf" <<NGINX
worker_processes auto;
pid $work/nginx.pid;
error_log $work/nginx-error.log;
events { worker_connections 4096; }
http {
  access_log off;
  server {
    listen 127.0.0.1:$NPORT;
    location / { return 200 "OK"; }
  }
}
NGINX

"$BIN" -ip 127.0.0.1 -port "$KPORT" -hooks "$work/hooks.yaml" "$@" &
pids+=($!)
nginx -c "$work/nginx.conf" -g 'daemon off;' &
pids+=($!)
wait_port "$KPORT"
wait_port "$NPORT"

echo "machine: $(nproc) cores; wrk -t$THREADS -c$CONNS -d${DURATION}s"
n=$(rps "http://127.0.0.1:$NPORT/")
k=$(rps "http://127.0.0.1:$KPORT/")
h=$(rps "http://127.0.0.1:$KPORT/hooks/bench")
echo "nginx return 200          : $n req/s"
echo "kestrum GET /             : $k req/s ($(awk -v a="$k" -v b="$n" 'BEGIN {printf "%.0f", 100*a/b}')% of nginx)"
echo "kestrum hook (runs /bin/true): $h req/s"
