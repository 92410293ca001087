#!/usr/bin/env bash
# Runs every test: the C++ suites (CTest) and the JavaScript suites (node --test).
# Prints one line per step and each runner's summary; full logs in .logs/, shown on failure.
set -euo pipefail
cd "$(dirname "$0")/.."
source tools/lib/steps.sh
step "Building" bash tools/build.sh
status=0
step "C++ tests (CTest)" ctest --test-dir build --output-on-failure -j "$(nproc)" || status=1
grep -E 'tests passed|tests failed' "$VESK_LOG_DIR/c-tests-ctest.log" || true
step "JavaScript tests (node --test)" node --test --test-concurrency=4 --test-reporter=spec tests/js/ || status=1
grep -E '^ℹ (tests|pass|fail|skipped|cancelled) ' "$VESK_LOG_DIR/javascript-tests-node-test.log" || true
exit $status
