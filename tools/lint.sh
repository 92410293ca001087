#!/usr/bin/env bash
# Static checks of the C++ sources: clang-tidy (.clang-tidy) and clang-format (.clang-format).
#   bash tools/lint.sh              clang-tidy on every library source
#   bash tools/lint.sh --base REV   the format check on the C++ files changed since REV, clang-tidy on
#                                     the library sources among them
# Needs a configured build (compile_commands.json) in build/ or $VESK_BUILD_DIR.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${VESK_BUILD_DIR:-build}
base=""
while [ $# -gt 0 ]; do
  case "$1" in
    --base) base=${2:?--base needs a revision}; shift 2 ;;
    -h|--help) sed -n '2,6p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "lint.sh: unknown argument: $1" >&2; exit 2 ;;
  esac
done
for tool in clang-tidy clang-format; do
  command -v "$tool" >/dev/null || { echo "lint.sh: $tool is missing (apt-get install $tool)" >&2; exit 2; }
done
[ -f "$BUILD_DIR/compile_commands.json" ] || { echo "lint.sh: no $BUILD_DIR/compile_commands.json: run tools/build.sh first" >&2; exit 2; }

LIBRARY_DIRS='^src/(base|binding|scoring|model|tokenizer|hub)/'
if [ -n "$base" ]; then
  mapfile -t files < <(git diff --name-only --diff-filter=d "$base" -- '*.cpp' '*.h' | grep -E "$LIBRARY_DIRS|^tests/|^bench/" || true)
else
  mapfile -t files < <(git ls-files '*.cpp' | grep -E "$LIBRARY_DIRS" || true)
fi
if [ ${#files[@]} -eq 0 ]; then echo "lint: no C++ files to check"; exit 0; fi

status=0
if [ -n "$base" ]; then
  if ! clang-format --dry-run --Werror "${files[@]}" 2>/tmp/vesk-format.$$; then
    cat /tmp/vesk-format.$$ >&2; status=1
  fi
  rm -f /tmp/vesk-format.$$
fi
sources=()
for f in "${files[@]}"; do [[ "$f" == *.cpp && "$f" =~ $LIBRARY_DIRS ]] && sources+=("$f"); done
if [ ${#sources[@]} -gt 0 ]; then
  log=$(mktemp)
  if ! printf '%s\n' "${sources[@]}" | xargs -P "$(nproc)" -n 4 clang-tidy -p "$BUILD_DIR" --quiet >"$log" 2>/dev/null; then
    grep -E '(error|warning):' "$log" >&2 || cat "$log" >&2
    status=1
  fi
  rm -f "$log"
fi
[ $status -eq 0 ] && echo "lint: ${#files[@]} files clean"
exit $status
