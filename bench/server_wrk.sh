#!/usr/bin/env bash
# Requests per second of a tiny handler on loopback: corkboard's server (the
# recording server from a Release build, route GET /api/me) beside a bare
# Beast coroutine server answering "hello", in turns (A B A B), since
# loopback figures on a small shared machine swing by a third between runs.
# Then the resident memory of 10,000 idle keep-alive connections.
#
#   cmake -S . -B build-release -DCMAKE_BUILD_TYPE=Release
#   cmake --build build-release --target recording_server
#   bench/server_wrk.sh build-release/tests/recording_server
set -euo pipefail

server_bin=$(realpath "$1")
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'kill $pids 2>/dev/null || true; rm -rf "$work"' EXIT
pids=""

g++ -std=c++23 -O2 "$here/bare_beast_hello.cpp" -o "$work/bare_beast_hello" -pthread

ulimit -n "$(ulimit -Hn)"  # 10,000 connections need as many descriptors
port_a=18301
port_b=18302
printf '[general]\nhttp_port = %d\njwt_key = "bench"\n' $port_a > "$work/config.toml"
(cd "$work" && exec "$server_bin" 2> "$work/server.log") &
pid_a=$!
"$work/bare_beast_hello" $port_b &
pid_b=$!
pids="$pid_a $pid_b"
sleep 1

run() {
  wrk -t1 -c64 -d10s "http://127.0.0.1:$1$2" | awk -v who="$3" '/Requests\/sec/ {print who ": " $2 " req/s"}'
}
for round in 1 2; do
  run $port_a /api/me corkboard
  run $port_b / bare-beast
done

python3 "$here/idle_connections.py" $port_a $pid_a 10000 /api/me
