#!/usr/bin/env bash
# Static checks of the C++ sources: the include check, clang-tidy (.clang-tidy) and clang-format
# (.clang-format).
#   bash tools/lint.sh              the include check, then clang-tidy on every library source
#   bash tools/lint.sh --base REV   the include check, the format check on the C++ files changed since
#                                     REV, clang-tidy on the library sources among them
#   bash tools/lint.sh --includes   the include check alone (needs no build)
# The include check refuses an #include whose path climbs out of a folder ("../scoring/x.h"): layers
# include each other as "folder/header.h", which the build's include roots check.
# Needs a configured build (compile_commands.json) in build/ or $VESK_BUILD_DIR, except --includes.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${VESK_BUILD_DIR:-build}
base=""
includes_only=0
while [ $# -gt 0 ]; do
  case "$1" in
    --base) base=${2:?--base needs a revision}; shift 2 ;;
    --includes) includes_only=1; shift ;;
    -h|--help) sed -n '2,10p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "lint.sh: unknown argument: $1" >&2; exit 2 ;;
  esac
done

# Every C and C++ file git tracks or would track; an include path with a ".." component names a
# file outside the including file's folder.
climbing=$(git ls-files -z --cached --others --exclude-standard '*.c' '*.cc' '*.cpp' '*.cxx' '*.h' '*.hh' '*.hpp' '*.inc' |
  xargs -0 -r grep -nHE '^[[:space:]]*#[[:space:]]*(include|import)[[:space:]]*[<"]([^">]*/)?\.\.([/\\]|[">])' || true)
if [ -n "$climbing" ]; then
  echo "lint: relative includes that climb out of their folder (include \"folder/header.h\" instead):" >&2
  printf '%s\n' "$climbing" >&2
  exit 1
fi
if [ $includes_only -eq 1 ]; then echo "lint: includes clean"; exit 0; fi
for tool in clang-tidy clang-format; do
  command -v "$tool" >/dev/null || { echo "lint.sh: $tool is missing (apt-get install $tool)" >&2; exit 2; }
done
[ -f "$BUILD_DIR/compile_commands.json" ] || { echo "lint.sh: no $BUILD_DIR/compile_commands.json: run tools/build.sh first" >&2; exit 2; }

LIBRARY_DIRS='^src/(base|binding|scoring|search|model|tokenizer|hub)/'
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
