#!/usr/bin/env bash
# Runs every benchmark on the real model repository and prints each figure with its
# target. Build and setup first (bash tools/setup.sh). Takes a few minutes.
set -uo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${VESK_BUILD_DIR:-build}
status=0
run() {
  echo
  echo "== $1"
  shift
  "$@" || { echo "(failed with status $?)"; status=1; }
}
echo "machine: $(nproc) processors, $(awk '/MemTotal/ {printf "%.0f GiB", $2/1048576}' /proc/meminfo), $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //')"
run "tokenizer throughput, ours vs the reference (target: >= 2x single, > 1x batch)" node bench/tokenizer.js "$BUILD_DIR"
run "embed overhead vs the bare ONNX Runtime run (target: <= 1.03x)" "$BUILD_DIR/bin/vesk_embed_bench"
run "query path vs the reference tokenizer's encode (target: >= 3x faster)" node bench/queries.js
run "one embed over mixed-length documents vs the input-order plan and bare sorted runs (targets: > 1x, <= 1.10x, <= 3%)" "$BUILD_DIR/bin/vesk_embed_plan_bench"
run "throughput: one embed vs bare whole-graph runs over sorted batches of 32, and vs the graph as before (target: <= 0.75x)" "$BUILD_DIR/bin/vesk_throughput_bench"
run "the session's options against the library's (each choice the fastest)" "$BUILD_DIR/bin/vesk_session_settings_bench" session mixed 300 3
run "the runs' budgets against the library's" "$BUILD_DIR/bin/vesk_session_settings_bench" budgets mixed 300 3 "library again,bytes / 2,bytes x 2,bytes x 4,tokens / 4"
run "sgemm peak of these cores through the runtime's MatMul (for the useful GFLOP/s above)" "$BUILD_DIR/bin/vesk_sgemm_probe"
run "peak memory, 10 000 long documents in one embed call (target: <= 1 GiB)" "$BUILD_DIR/bin/vesk_embed_memory_bench" long
run "peak memory, 200 000 one- or two-word texts in one embed call (target: <= 1 GiB)" "$BUILD_DIR/bin/vesk_embed_memory_bench" short
run "peak memory, 10 000 Cranfield documents in one embed call" "$BUILD_DIR/bin/vesk_embed_memory_bench" cranfield
run "leak check: 50 models constructed and dropped, 10 000 embed calls" node --expose-gc bench/leak_check.js
run "vesk embed streams: peak memory as the input grows tenfold (target: ratio <= 1.25)" node bench/cli_embed_memory.js
run "retrieval quality on Cranfield through the index (target: hybrid >= 1.04x BM25 in nDCG@10, >= 1.05x in recall@100)" node bench/quality.js
run "the SQLite store at 10k and 100k documents, checked against a brute-force scan (the million-document run with OpenSearch beside it: see bench/search.js)" node bench/search.js --sizes 10000,100000
run "hybrid weight on Cranfield, without feedback" node bench/hybrid_study.js
run "feedback settings of the hybrid on Cranfield (target: 1.04x / 1.05x across the chosen region)" node bench/feedback_study.js
exit $status
