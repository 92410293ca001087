#!/usr/bin/env bash
# Runs the JavaScript tests against a build of the module with AddressSanitizer and
# UndefinedBehaviorSanitizer (build-asan/, or $VESK_SANITIZED_BUILD_DIR).
#
#   bash tools/test_sanitized.sh [TEST FILE...]   (default: every file in tests/js)
#
# Node itself is not instrumented, so the ASan runtime is preloaded into it (and into
# every process the tests start). Leak detection is off: Node, V8 and the Python
# tooling that tests start keep memory to the end by design; the C++ tests under ASan
# and bench/leak_check.js cover leaks of our own. tools/test_sanitized.supp holds
# the one suppression (ONNX Runtime at process exit, see there). Any other report
# ends the process that hit it with a failure, and so the test.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${VESK_SANITIZED_BUILD_DIR:-build-asan}
# A folder configured before (say without the module) gets the options it needs.
if [ -f "$BUILD_DIR/build.ninja" ]; then
  cmake -S . -B "$BUILD_DIR" -DVESK_SANITIZE=ON -DVESK_BUILD_ADDON=ON -DVESK_BUILD_TESTS=ON >/dev/null
fi
VESK_BUILD_DIR=$BUILD_DIR bash tools/build.sh -DVESK_SANITIZE=ON
[ -f build/bin/vesk.node ] || bash tools/build.sh  # tests that read build/ directly

ASAN_RUNTIME=$(gcc -print-file-name=libasan.so)
[ -f "$ASAN_RUNTIME" ] || { echo "no ASan runtime ($ASAN_RUNTIME)" >&2; exit 1; }
export VESK_SANITIZED_BUILD_DIR=$BUILD_DIR
# The test tools run from the same build as the module, so that the preloaded runtime meets
# instrumented code (a plain binary with it preloaded can deadlock at exit in a library's fini).
export VESK_TEST_BUILD_DIR=$BUILD_DIR
export LD_PRELOAD="$ASAN_RUNTIME${LD_PRELOAD:+ $LD_PRELOAD}"
export ASAN_OPTIONS=detect_leaks=0:allow_user_segv_handler=1:halt_on_error=1:suppressions=$(pwd)/tools/test_sanitized.supp
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export NODE_OPTIONS="--require $(pwd)/tests/js/helpers/sanitized_build.js${NODE_OPTIONS:+ $NODE_OPTIONS}"

# The module the tests get must be the sanitized one.
node -e "
  require('./index.js');
  const maps = require('fs').readFileSync('/proc/self/maps', 'utf8');
  if (!maps.includes('$(pwd)/$BUILD_DIR/bin/vesk.node') || !maps.includes('libasan')) {
    console.error('the sanitized module was not loaded'); process.exit(1);
  }"

if [ $# -eq 0 ]; then set -- tests/js/; fi
node --test --test-concurrency="${VESK_TEST_CONCURRENCY:-4}" "$@"
