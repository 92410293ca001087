#!/usr/bin/env bash
# Checks what the shipped native module and the libraries beside it (ONNX Runtime, protobuf-lite)
# need from the system, from their dynamic symbol tables (objdump -T) and NEEDED entries (objdump -p):
#   - the module carries its own libstdc++: it needs no libstdc++.so.6 and no GLIBCXX_/CXXABI_ version;
#   - no file needs a C library newer than glibc 2.34 (RHEL 9 and its rebuilds, Debian 12,
#     Ubuntu 22.04) nor, for the libraries beside it, a libstdc++ newer than GCC 11's (GLIBCXX_3.4.29);
#   - the module links the C library, libgcc_s and libcurl 4 from the system, anything else from the
#     folder (its RUNPATH is $ORIGIN: ldd must resolve it there).
# Prints the highest version each file needs from each library and exits 1 on any breach.
#
#   bash tools/check_symbols.sh [FOLDER]    default: prebuilds/linux-x64 (what npm pack ships)
set -euo pipefail
cd "$(dirname "$0")/.."
DIR=${1:-prebuilds/linux-x64}
MAX_GLIBC=2.34
MAX_GLIBCXX=3.4.29
MAX_CXXABI=1.3.13
SYSTEM_LIBRARIES='libc.so.6 libm.so.6 libpthread.so.0 libdl.so.2 librt.so.1 libgcc_s.so.1 libcurl.so.4 ld-linux-x86-64.so.2'

module=$(find "$DIR" -maxdepth 1 -name '*.node' | head -n 1)
runtime=$DIR/libonnxruntime.so.1
if [ -z "$module" ] || [ ! -f "$runtime" ]; then
  echo "check_symbols: no module (*.node) and libonnxruntime.so.1 in $DIR; build them with npm pack or cmake --preset release" >&2
  exit 1
fi
command -v objdump >/dev/null || { echo "check_symbols: objdump is missing (Debian: binutils)" >&2; exit 1; }

status=0
fail() {
  echo "  FAIL: $*"
  status=1
}

# The highest version of the namespace $2 (GLIBC, GLIBCXX, ...) that file $1 needs, or nothing.
highest() {
  objdump -T "$1" | grep -o "($2_[0-9][0-9.]*)" | tr -d '()' | sed "s/^$2_//" | sort -uV | tail -n 1 || true
}

# True when version $1 is above version $2.
above() {
  [ "$1" != "$2" ] && [ "$(printf '%s\n%s\n' "$1" "$2" | sort -V | tail -n 1)" = "$1" ]
}

check() {
  local file=$1 what=$2
  local needed glibc glibcxx cxxabi
  needed=$(objdump -p "$file" | awk '$1 == "NEEDED" { print $2 }' | tr '\n' ' ')
  glibc=$(highest "$file" GLIBC)
  glibcxx=$(highest "$file" GLIBCXX)
  cxxabi=$(highest "$file" CXXABI)
  echo "$what ($file): links ${needed% }"
  echo "  needs GLIBC_${glibc:-none}, GLIBCXX_${glibcxx:-none}, CXXABI_${cxxabi:-none}, GCC_$(highest "$file" GCC)"
  if [ -n "$glibc" ] && above "$glibc" "$MAX_GLIBC"; then fail "needs glibc $glibc, more than $MAX_GLIBC"; fi
  if [ "$what" = module ]; then
    if [ -n "$glibcxx$cxxabi" ]; then fail "needs the system's libstdc++ (GLIBCXX_$glibcxx CXXABI_$cxxabi): link it statically"; fi
    for library in $needed; do
      case " $SYSTEM_LIBRARIES " in
        *" $library "*) ;;
        *)
          if [ ! -f "$DIR/$library" ]; then
            fail "links $library, which is neither a system library nor beside it"
          elif ! ldd "$file" | grep -q "^[[:space:]]*$library => $(cd "$DIR" && pwd -P)/$library "; then
            fail "links $library but does not find it beside itself (RUNPATH \$ORIGIN)"
          else
            bundled+=("$DIR/$library")
          fi
          ;;
      esac
    done
  else
    if [ -n "$glibcxx" ] && above "$glibcxx" "$MAX_GLIBCXX"; then fail "needs GLIBCXX_$glibcxx, more than $MAX_GLIBCXX"; fi
    if [ -n "$cxxabi" ] && above "$cxxabi" "$MAX_CXXABI"; then fail "needs CXXABI_$cxxabi, more than $MAX_CXXABI"; fi
  fi
}

bundled=()
check "$module" module
check "$runtime" 'ONNX Runtime'
for library in "${bundled[@]}"; do check "$library" 'bundled'; done
if [ "$status" = 0 ]; then echo "ok: runs with glibc $MAX_GLIBC or newer"; fi
exit $status
