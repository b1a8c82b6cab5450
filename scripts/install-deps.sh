#!/usr/bin/env bash
# Installs what building, running and testing corkboard needs, and nothing
# that is already there. Safe to run again; needs root (or sudo) only when
# something is missing.
set -euo pipefail

packages=(
  g++ cmake make pkg-config ca-certificates
  libboost1.81-dev libboost-url1.81-dev libboost-json1.81-dev
  libsqlite3-dev libcurl4-openssl-dev libssl-dev libargon2-dev
  libtomlplusplus-dev libfmt-dev libgtest-dev libbenchmark-dev
  sqlite3 openssl python3 argon2
)
# The browser tests need a browser and a JavaScript runtime; skip them with
# CORKBOARD_NO_BROWSER=1 when only the server is wanted.
if [[ "${CORKBOARD_NO_BROWSER:-0}" != 1 ]]; then
  packages+=(chromium)
  command -v node >/dev/null 2>&1 || packages+=(nodejs)
  command -v npm >/dev/null 2>&1 || packages+=(npm)
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  sudo=""
  if [[ $(id -u) != 0 ]]; then sudo="sudo"; fi
  echo "installing: ${missing[*]}" >&2
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
