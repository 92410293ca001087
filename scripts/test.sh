#!/usr/bin/env bash
# Runs every test: the C++ suites (CTest) and the JavaScript suites (node --test).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh
ctest --test-dir build --output-on-failure -j "$(nproc)"
node --test --test-concurrency=4 tests/js/
