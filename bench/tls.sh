#!/usr/bin/env bash
# HTTPS load test on loopback: requests/s of kestrum -secure beside nginx
# with the same certificate, protocol versions, cipher suites and curves,
# once with keep-alive and once with a new TLS handshake for every request.
# Needs wrk, nginx and the openssl tool (scripts/install-deps --bench).
# Bounded: each run lasts DURATION seconds; everything started here is
# stopped on exit.
#   CIPHER_SUITES=TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256 bench/tls.sh
set -euo pipefail
cd "$(dirname "$0")/.."

BIN=${KESTRUM_BIN:-build/kestrum}
DURATION=${DURATION:-10}
CONNS=${CONNS:-64}
THREADS=${THREADS:-2}
KPORT=${KPORT:-19443}
NPORT=${NPORT:-19444}
CIPHER_SUITES=${CIPHER_SUITES:-}

source bench/lib.sh

openssl req -x509 -newkey rsa:2048 -nodes -keyout "$work/key.pem" \
  -out "$work/cert.pem" -days 1 -subj /CN=localhost 2>/dev/null

# nginx gets the suites kestrum serves for TLS 1.2, in the same order and
# in OpenSSL's names; suites this OpenSSL lacks are left out by both.
suites=${CIPHER_SUITES:-$("$BIN" -list-cipher-suites | paste -sd, -)}
declare -A openssl_name
while read -r iana _ name _; do
  openssl_name[$iana]=$name
done < <(openssl ciphers -stdname 'ALL:@SECLEVEL=0')
cipher_list=
IFS=, read -ra wanted <<< "$suites"
for s in "${wanted[@]}"; do
  case "$s" in TLS_AES_*|TLS_CHACHA20_*) continue ;; esac
  n=${openssl_name[$s]:-}
  [[ -n "$n" ]] && cipher_list+="${cipher_list:+:}$n"
done
[[ -n "$cipher_list" ]] || { echo "no TLS 1.2 suite left for nginx" >&2; exit 1; }

# keepalive_requests is raised so that nginx, like kestrum, keeps a
# connection for the whole run.
cat > "$work/nginx.conf" <<NGINX
worker_processes auto;
pid $work/nginx.pid;
error_log $work/nginx-error.log;
events { worker_connections 4096; }
http {
  access_log off;
  keepalive_requests 100000000;
  server {
    listen 127.0.0.1:$NPORT ssl;
    ssl_certificate $work/cert.pem;
    ssl_certificate_key $work/key.pem;
    ssl_protocols TLSv1.2 TLSv1.3;
    ssl_ecdh_curve secp521r1:secp384r1:prime256v1;
    ssl_ciphers $cipher_list;
    ssl_prefer_server_ciphers on;
    location / { return 200 "OK"; }
  }
}
NGINX

negotiated() {  # port -> protocol, suite and curve a default client gets
  timeout 5 openssl s_client -connect 127.0.0.1:"$1" -brief </dev/null 2>&1 |
    awk -F': ' '/^Protocol version|^Ciphersuite|^Server Temp Key/ {printf "%s; ", $2}'
}

kargs=(-ip 127.0.0.1 -port "$KPORT" -hooks "$work/hooks.yaml" -secure
       -cert "$work/cert.pem" -key "$work/key.pem")
[[ -n "$CIPHER_SUITES" ]] && kargs+=(-cipher-suites "$CIPHER_SUITES")
"$BIN" "${kargs[@]}" &
pids+=($!)
nginx -c "$work/nginx.conf" -g 'daemon off;' &
pids+=($!)
wait_port "$KPORT"
wait_port "$NPORT"

pct() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.0f", 100*a/b}'; }

echo "machine: $(nproc) cores; wrk -t$THREADS -c$CONNS -d${DURATION}s"
echo "kestrum negotiates: $(negotiated "$KPORT")"
echo "nginx negotiates  : $(negotiated "$NPORT")"
nk=$(rps "https://127.0.0.1:$NPORT/")
kk=$(rps "https://127.0.0.1:$KPORT/")
nc=$(rps "https://127.0.0.1:$NPORT/" -H "Connection: close")
kc=$(rps "https://127.0.0.1:$KPORT/" -H "Connection: close")
echo "keep-alive     nginx   : $nk req/s"
echo "keep-alive     kestrum : $kk req/s ($(pct "$kk" "$nk")% of nginx)"
echo "new handshake  nginx   : $nc req/s"
echo "new handshake  kestrum : $kc req/s ($(pct "$kc" "$nc")% of nginx)"
