// Fuzz target: what the cache reads back from disk. The input is split at 0x01 bytes
// into a ref file's text, a file name, a snapshot link's target and a token file's
// text. Checks: the cached path the lookup of "file.txt" returns lies in the
// repository's snapshot folder (set VESK_FUZZ_ALLOW_REF_ESCAPE=1 to skip this one check); a link built by
// link_target leads from its entry to its content file; a token read back is trimmed
// UTF-8 text.
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "base/utf8_check.h"
#include "hub/model_cache.h"
#include "hub/token_lookup.h"
#include "hub/unicode_text.h"

namespace fs = std::filesystem;

namespace {

std::string take_part(std::string_view& rest) {
  const size_t end = rest.find('\x01');
  std::string part(rest.substr(0, end));
  rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
  return part;
}

struct Layout {
  fs::path parent;  // holds the cache root and the token file
  fs::path root;
  fs::path repo;
  Layout() {
    parent = fs::path("/dev/shm") / ("vesk_fuzz_cache_" + std::to_string(::getpid()));
    root = parent / "cache";
    repo = root / "models--owner--name";
    fs::create_directories(repo / "refs");
    fs::create_directories(repo / "blobs");
    fs::create_directories(repo / "snapshots" / "c1");
    fs::create_directories(parent / "outside" / "c1");
    std::ofstream(repo / "blobs" / "b1") << "content";
    std::ofstream(parent / "outside" / "c1" / "file.txt") << "outside";
  }
};

void write_file(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

bool has_outer_white_space(std::string_view text) { return vesk::hub::trim_white_space(text).size() != text.size(); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const Layout layout;
  static const bool allow_ref_escape = std::getenv("VESK_FUZZ_ALLOW_REF_ESCAPE") != nullptr;
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  const std::string ref = take_part(rest);
  const std::string filename = take_part(rest);
  const std::string link = take_part(rest);
  const std::string token = take_part(rest);

  write_file(layout.repo / "refs" / "main", ref);
  const fs::path entry = layout.repo / "snapshots" / "c1" / "file.txt";
  std::error_code ec;
  fs::remove(entry, ec);
  if (!link.empty() && link.find('\0') == std::string::npos) fs::create_symlink(link, entry, ec);

  const vesk::hub::ModelCache cache(layout.root.string());
  const vesk::hub::HubRepo repo{"owner/name", "main"};
  if (auto found = cache.lookup_cached(repo, "file.txt")) {
    const fs::path normal = fs::path(*found).lexically_normal();
    const fs::path snapshots = (layout.repo / "snapshots").lexically_normal();
    const auto [end, _] = std::mismatch(snapshots.begin(), snapshots.end(), normal.begin(), normal.end());
    if (!allow_ref_escape && end != snapshots.end()) std::abort();
    if (!fs::exists(*found, ec)) std::abort();
  }

  // Names without "/" or NUL stand for an etag, a commit and a file name.
  if (!ref.empty() && !filename.empty() && ref.find_first_of(std::string_view("/\0", 2)) == std::string::npos &&
      filename.find_first_of(std::string_view("/\0", 2)) == std::string::npos && ref != "." && ref != ".." &&
      filename != "." && filename != "..") {
    const std::string blob = cache.blob_file(repo, ref);
    const std::string snapshot = cache.snapshot_entry(repo, "c1", filename);
    const std::string target = vesk::hub::link_target(blob, snapshot);
    if ((fs::path(snapshot).parent_path() / target).lexically_normal() != fs::path(blob).lexically_normal()) {
      std::abort();
    }
  }

  write_file(layout.parent / "token", token);
  if (auto read = vesk::hub::read_token(layout.root.string())) {
    if (read->empty() || !vesk::base::is_valid_utf8(*read) || has_outer_white_space(*read)) std::abort();
  }
  return 0;
}
