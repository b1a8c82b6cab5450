#!/usr/bin/env bash
# Median wall time of one sign-in through the real server (POST /api/login,
# which costs one Argon2id derivation) beside one raw libargon2 derivation
# with the same parameters, measured in one run so both see the same machine.
#
#   cmake -S . -B build-release -DCMAKE_BUILD_TYPE=Release -DCORKBOARD_BENCH=ON
#   cmake --build build-release --target corkboard password_bench
#   bench/signin.sh build-release
set -euo pipefail

build=$(realpath "$1")
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'kill $pid 2>/dev/null || true; rm -rf "$work"' EXIT

port=18401
printf '[general]\nhttp_port = %d\njwt_key = "bench"\n' $port > "$work/config.toml"
python3 "$here/../scripts/make_flag.py" "$work/flag.png"
(cd "$work" && exec "$build/corkboard" 2> "$work/server.log") &
pid=$!
for _ in $(seq 50); do curl -s -o /dev/null "http://127.0.0.1:$port/" && break; sleep 0.1; done

url="http://127.0.0.1:$port/api"
curl -s -o /dev/null -d 'username=benchuser&password=benchpass' "$url/register"
for _ in $(seq 21); do
  curl -s -o /dev/null -w '%{time_total}\n' -d 'username=benchuser&password=benchpass' "$url/login"
done | sort -n | awk '{t[NR]=$1} END {printf "sign-in median: %.0f ms (%d runs)\n", t[int((NR+1)/2)]*1000, NR}'

"$build/bench/password_bench" --benchmark_filter=BM_Argon2idRaw --benchmark_repetitions=11 \
  --benchmark_report_aggregates_only=true 2>/dev/null | grep -E '^BM_Argon2idRaw.*(median|mean)'
