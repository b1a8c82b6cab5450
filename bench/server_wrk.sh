#!/usr/bin/env bash
# Loopback throughput of corkboard's server beside a peer, in turns (A B A B),
# since figures on a small shared machine swing by a third between runs:
#   1. a tiny handler (GET /api/me on the recording server) beside a bare
#      Beast coroutine server answering "hello";
#   2. a 2 KiB file through the file handler beside nginx (2 workers,
#      sendfile) serving the same file;
# then the resident memory of 10,000 idle keep-alive connections.
#
#   cmake -S . -B build-release -DCMAKE_BUILD_TYPE=Release
#   cmake --build build-release --target recording_server
#   bench/server_wrk.sh build-release/tests/recording_server
set -euo pipefail

server_bin=$(realpath "$1")
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
pids=""
trap 'kill $pids 2>/dev/null || true; rm -rf "$work"' EXIT

g++ -std=c++23 -O2 "$here/bare_beast_hello.cpp" -o "$work/bare_beast_hello" -pthread

ulimit -n "$(ulimit -Hn)"  # 10,000 connections need as many descriptors
port_a=18301
port_b=18302
port_c=18303
mkdir -p "$work/files"
head -c 2048 /dev/urandom | base64 -w 0 | head -c 2048 > "$work/files/two.css"
printf '[general]\nhttp_port = %d\njwt_key = "bench"\n' $port_a > "$work/config.toml"
(cd "$work" && exec "$server_bin" 2> "$work/server.log") &
pid_a=$!
"$work/bare_beast_hello" $port_b &
pids="$pid_a $!"
if command -v nginx >/dev/null; then
  cat > "$work/nginx.conf" <<CONF
worker_processes 2;
pid $work/nginx.pid;
error_log $work/nginx-error.log;
daemon off;
events { worker_connections 1024; }
http {
  access_log off;
  sendfile on;
  server { listen 127.0.0.1:$port_c; root $work/files; }
}
CONF
  nginx -c "$work/nginx.conf" &
  pids="$pids $!"
fi
sleep 1

run() {
  wrk -t1 -c64 -d10s "http://127.0.0.1:$1$2" | awk -v who="$3" '/Requests\/sec/ {print who ": " $2 " req/s"}'
}
for round in 1 2; do
  run $port_a /api/me corkboard-handler
  run $port_b / bare-beast
done
for round in 1 2; do
  run $port_a /_t/files/two.css corkboard-file-2KiB
  if command -v nginx >/dev/null; then run $port_c /two.css nginx-file-2KiB; fi
done

python3 "$here/idle_connections.py" $port_a $pid_a 10000 /api/me
