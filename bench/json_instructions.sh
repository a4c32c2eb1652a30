#!/usr/bin/env bash
# Instructions per decode of a JSON body, counted by callgrind: kestrum's
# ParseJSONPayload (record made, decoded and dropped) beside RapidJSON's SAX
# reader with a handler that does nothing, on the same bytes.
#   bench/json_instructions.sh [build dir] [source dir] [file]
# The build dir holds the static libraries of a release build (any build
# of kestrum; default build); the source dir the headers they were built
# from (default: this checkout), so that an older build can be measured
# beside a newer one. Needs valgrind.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$here/build}" && pwd)
src=$(cd "${2:-$here}" && pwd)
file=${3:-$here/bench/data/push_event.json}
runs=${RUNS:-20}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

build_driver() {  # output [flags]
  local out=$1
  shift
  g++ -std=c++20 -O2 "$@" -I"$src/src" "$here/bench/json_instructions.cc" \
    "$build/libkestrum_request.a" "$build/libkestrum_http.a" \
    "$build/libkestrum_base.a" -lexpat -lssl -lcrypto -pthread -o "$out"
}
build_driver "$work/driver"
# RapidJSON with its SSE2 scanning, in a namespace that keeps it apart from
# the plain build inside the libraries.
build_driver "$work/driver-sse2" -DRAPIDJSON_SSE2 \
  -DRAPIDJSON_NAMESPACE=rapidjson_sse2

count() {  # driver mode function -> instructions per run
  valgrind --tool=callgrind --callgrind-out-file="$work/out" \
    --toggle-collect="$3" "$1" "$2" "$runs" "$file" 2>/dev/null
  callgrind_annotate "$work/out" 2>/dev/null |
    awk -v runs="$runs" '/PROGRAM TOTALS/ {gsub(",", "", $1); print int($1 / runs)}'
}

decode=$(count "$work/driver" decode '*DecodeOnce*')
sax=$(count "$work/driver" sax '*SAXOnce*')
sse2=$(count "$work/driver-sse2" sax '*SAXOnce*')
echo "file: $file ($(wc -c <"$file") bytes); instructions per run"
awk -v d="$decode" -v s="$sax" -v e="$sse2" 'BEGIN {
  printf "  ParseJSONPayload        %8d\n", d
  printf "  RapidJSON SAX           %8d   anchor/ours %.2f\n", s, s / d
  printf "  RapidJSON SAX with SSE2 %8d   anchor/ours %.2f\n", e, e / d
}'
