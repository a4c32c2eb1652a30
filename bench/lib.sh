# Shared by the bench/ scripts (sourced): a scratch directory that is
# removed on exit together with every process listed in `pids`, a hooks file
# with one hook without rules, and the wrk helpers. Loopback only.

work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

cat > "$work/hooks.yaml" <<'YAML'
- id: bench
  execute-command: /bin/true
  response-message: ok
YAML

wait_port() {  # port: waits up to 5 s for 127.0.0.1:port to accept
  for _ in $(seq 1 100); do
    if (exec 3<>/dev/tcp/127.0.0.1/"$1") 2>/dev/null; then return 0; fi
    sleep 0.05
  done
  echo "port $1 did not open" >&2
  return 1
}

rps() {  # url [wrk options] -> requests/s
  local url=$1
  shift
  wrk -t"${THREADS:-2}" -c"${CONNS:-64}" -d"${DURATION:-10}s" "$@" "$url" |
    awk '/Requests\/sec/ {print $2}'
}
