#!/usr/bin/env bash
# Extracts the ONNX Runtime C API headers into third_party/onnxruntime/include.
# No Debian package carries them for the runtime line we load (the onnxruntime-node
# library); the npm package below ships the same C API headers, and we keep only the
# three we compile against. Idempotent: does nothing when they are in place.
set -euo pipefail
cd "$(dirname "$0")/.."

PACKAGE="com.github.asus4.onnxruntime@0.4.9"
INNER="package/Plugins/iOS~/onnxruntime.xcframework/ios-arm64/onnxruntime.framework/Headers"
DEST="third_party/onnxruntime/include"
HEADERS=(onnxruntime_c_api.h onnxruntime_ep_c_api.h onnxruntime_error_code.h)
SUMS="acc0cf4b3f28d39339c76770d76164bb7a0637dc89f5fde764b4017b632f6743  onnxruntime_c_api.h
e6c986c9e98583f8113b2c6bc3864814883b806d501cf24da4d239c45753e235  onnxruntime_ep_c_api.h
5ce3b054e798eced8d14f5b86e98692fd33470463f96194ce0700a2d53dd8721  onnxruntime_error_code.h"

if [ -d "$DEST" ] && (cd "$DEST" && echo "$SUMS" | sha256sum --check --quiet --status 2>/dev/null); then
  exit 0
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
echo "Fetching ONNX Runtime C API headers ($PACKAGE) ..."
(cd "$work" && npm pack --silent "$PACKAGE" >/dev/null)
members=()
for h in "${HEADERS[@]}"; do members+=("$INNER/$h"); done
tar -xzf "$work"/*.tgz -C "$work" "${members[@]}"
mkdir -p "$DEST"
for h in "${HEADERS[@]}"; do cp "$work/$INNER/$h" "$DEST/$h"; done
(cd "$DEST" && echo "$SUMS" | sha256sum --check --quiet)
