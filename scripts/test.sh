#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test twice: in a normal
# build and in one with AddressSanitizer and UndefinedBehaviorSanitizer.
# Exits non-zero on any failure.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
jobs=$(nproc)

"$root/scripts/install-deps.sh"
if [[ -f "$root/tests/browser/package.json" ]]; then
  (cd "$root/tests/browser" && npm install --no-audit --no-fund --silent)
fi

echo "== build and test" >&2
cmake -S "$root" -B "$root/build-test" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$root/build-test" -j"$jobs"
ctest --test-dir "$root/build-test" --output-on-failure -j"$jobs"

echo "== build and test with AddressSanitizer and UndefinedBehaviorSanitizer" >&2
cmake -S "$root" -B "$root/build-asan" -DCMAKE_BUILD_TYPE=Debug -DCORKBOARD_SANITIZE=ON >/dev/null
cmake --build "$root/build-asan" -j"$jobs"
# The browser tests exercise the pages, which the sanitizers do not see.
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir "$root/build-asan" --output-on-failure -j"$jobs" -LE browser
