#!/usr/bin/env bash
# Builds corkboard and starts a board in ./run (created on first use, kept
# between runs): config.toml with a freshly generated key, the pages, and a
# seed image. Serves on http://localhost:8080/ (PORT=NNNN picks another port
# when the directory is first made).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

CORKBOARD_NO_BROWSER=1 "$root/scripts/install-deps.sh"
cmake -S "$root" -B "$root/build-release" -DCMAKE_BUILD_TYPE=Release -DCORKBOARD_TESTS=OFF >/dev/null
cmake --build "$root/build-release" --target corkboard -j"$(nproc)"

work="$root/run"
mkdir -p "$work"
cd "$work"
if [[ ! -f config.toml ]]; then
  umask 077
  printf '[general]\nhttp_port = %d\njwt_key = "%s"\n' "${PORT:-8080}" "$(openssl rand -hex 32)" > config.toml
  umask 022
fi
[[ -e templates ]] || ln -s ../templates templates
if [[ ! -f data/app.db && ! -f flag.png ]]; then
  python3 "$root/scripts/make_flag.py" flag.png
fi
echo "corkboard: serving from $work on port $(sed -n 's/^http_port *= *//p' config.toml)" >&2
exec "$root/build-release/corkboard"
