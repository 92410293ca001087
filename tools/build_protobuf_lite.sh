#!/usr/bin/env bash
# Builds the protobuf lite runtime as a static library of position-independent code into
# third_party/protobuf-lite/ (lib/libprotobuf-lite.a, include/), so that the module reads
# ONNX graphs without linking a shared libprotobuf. Debian ships that library only as a
# shared object and as an archive made for executables (its thread-local variables cannot
# go into a shared object), so the same release is built from Debian's own source package,
# fetched by apt from the source side of the machine's own Debian archives (a private apt
# configuration in a temporary folder: the system's is not touched) and checked against
# the digest below. Matches the protoc of the protobuf-compiler package. Idempotent: does
# nothing when the library is in place.
set -euo pipefail
cd "$(dirname "$0")/.."

VERSION=3.21.12
ORIG_SHA256=930c2c3b5ecc6c9c12615cf5ad93f1cd6e12d0aba862b572e076259970ac3a53
DEST=third_party/protobuf-lite
STAMP="$DEST/.built-$VERSION"

if [ -f "$STAMP" ] && [ -f "$DEST/lib/libprotobuf-lite.a" ]; then exit 0; fi
command -v apt-get >/dev/null || { echo "build_protobuf_lite: apt-get is missing (a Debian machine is needed)" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/lists/partial" "$work/cache/archives/partial" "$work/src" "$work/parts"
# The machine's own archives, as source archives.
: > "$work/sources.list"
if [ -f /etc/apt/sources.list ]; then sed -n 's/^deb /deb-src /p' /etc/apt/sources.list > "$work/sources.list"; fi
for f in /etc/apt/sources.list.d/*.sources; do
  [ -f "$f" ] && sed 's/^Types:.*/Types: deb-src/' "$f" > "$work/parts/$(basename "$f")"
done
for f in /etc/apt/sources.list.d/*.list; do
  [ -f "$f" ] && sed -n 's/^deb /deb-src /p' "$f" > "$work/parts/$(basename "$f")"
done
apt_options=(-o "Dir::Etc::SourceList=$work/sources.list" -o "Dir::Etc::SourceParts=$work/parts"
  -o "Dir::State::Lists=$work/lists" -o "Dir::Cache=$work/cache" -o APT::Sandbox::User=root)
# The source of the protobuf that protoc and the headers come from, so that both sides agree; the
# upstream tarball (the same in every Debian revision of this release) is what the digest checks.
debian_version=$(dpkg-query -W -f='${source:Version}' libprotobuf-dev 2>/dev/null || true)
echo "Fetching Debian's protobuf ${debian_version:-(newest)} source ..."
apt-get "${apt_options[@]}" update -qq
(cd "$work/src" && apt-get "${apt_options[@]}" source --download-only -qq "protobuf${debian_version:+=$debian_version}")
echo "$ORIG_SHA256  $work/src/protobuf_$VERSION.orig.tar.gz" | sha256sum --check --quiet
tar -xzf "$work/src/protobuf_$VERSION.orig.tar.gz" -C "$work/src"
source_dir="$work/src/protobuf-$VERSION"
echo "Building libprotobuf-lite $VERSION (static, position-independent) ..."
cmake -S "$source_dir" -B "$work/build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_POSITION_INDEPENDENT_CODE=ON \
  -Dprotobuf_BUILD_TESTS=OFF -Dprotobuf_BUILD_PROTOC_BINARIES=OFF -Dprotobuf_BUILD_SHARED_LIBS=OFF \
  -Dprotobuf_WITH_ZLIB=OFF -DCMAKE_CXX_FLAGS=-w >/dev/null
cmake --build "$work/build" --target libprotobuf-lite -j 4 >/dev/null
rm -rf "$DEST"
mkdir -p "$DEST/lib"
cp "$work/build/libprotobuf-lite.a" "$DEST/lib/"
cp -r "$source_dir/src" "$DEST/include"
find "$DEST/include" -type f ! -name '*.h' ! -name '*.inc' -delete
touch "$STAMP"
