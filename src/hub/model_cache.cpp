/*
 * Maps repositories, revisions, commits and etags to paths under one root and makes the file
 * changes that fill them. A lookup goes from ref file to commit id to snapshot entry, and the
 * entry's link leads to the blob. Storing runs the other way: temporary file, rename to the blob,
 * link, then ref, so that each name points at something already in place. The methods share only
 * the root path and keep their state on disk, and failures come back as HubError values, except in
 * lookups, where they count as a miss.
 */
#include "hub/model_cache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <vector>

#include "base/utf8_check.h"
#include "base/whole_file.h"
#include "hub/file_text.h"
#include "hub/hub_errors.h"
#include "hub/path_value.h"
#include "hub/temp_file_name.h"
#include "hub/unicode_text.h"

namespace vesk::hub {
namespace {

std::string parent_of(const std::string& path) { return std::filesystem::path(path).parent_path().string(); }

// Components as a path iterator yields them, with "." and empty names dropped
// (a leading "/" stays as its own component).
std::vector<std::string_view> components(std::string_view path) {
  // The views point into the caller's text, which must outlive the result. "a//./b" gives "a" and
  // "b"; ".." is kept as it stands.
  std::vector<std::string_view> parts;
  if (!path.empty() && path.front() == '/') parts.emplace_back("/");
  std::size_t pos = 0;
  while (pos <= path.size()) {
    std::size_t next = path.find('/', pos);
    if (next == std::string_view::npos) next = path.size();
    std::string_view part = path.substr(pos, next - pos);
    if (!part.empty() && part != ".") parts.push_back(part);
    pos = next + 1;
  }
  return parts;
}

bool resolves(const std::string& path) {
  // stat follows links, so a link whose blob is gone does not resolve.
  struct stat info;
  return ::stat(path.c_str(), &info) == 0;
}

Result<void, HubError> write_all(int fd, std::string_view text, const std::string& path) {
  // write may take only part of the text, so the loop drops what was written and goes on; a call
  // interrupted by a signal is repeated.
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail_with(file_system_error_from_errno(path));
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// O_EXCL with O_CREAT also refuses a symbolic link of that name, dangling or not.
int open_private(const std::string& path) {
  return ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0600);
}

}  // namespace

std::string append_path(std::string_view path, std::string_view name) {
  std::string out(path);
  if (!out.empty() && out.back() != '/') out.push_back('/');
  out.append(name);
  return out;
}

std::string link_target(std::string_view blob, std::string_view entry) {
  // Works on the text alone, without looking at the disk. For blob "c/m/blobs/e" and entry
  // "c/m/snapshots/k/f", two components are shared; "k" and "f" each give a "..", so the result is
  // "../../blobs/e". An entry "sub/f" adds one more "..".
  auto to = components(blob);
  auto from = components(entry);
  std::size_t common = 0;
  while (common < to.size() && common < from.size() && to[common] == from[common]) ++common;
  std::string target;
  // One ".." for each component of the entry after the first one that differs.
  for (std::size_t i = common + 1; i < from.size(); ++i) target = append_path(target, "..");
  for (std::size_t i = common; i < to.size(); ++i) target = append_path(target, to[i]);
  return target;
}

std::string ModelCache::repo_folder(const HubRepo& repo) {
  std::string text = "models--" + repo.repo_id;
  std::string out;
  for (char c : text) {
    if (c == '/') {
      out += "--";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string ModelCache::repo_path(const HubRepo& repo) const { return append_path(root_, repo_folder(repo)); }

std::string ModelCache::revision_ref_file(const HubRepo& repo) const {
  return append_path(append_path(repo_path(repo), "refs"), repo.revision);
}

std::string ModelCache::snapshot_entry(const HubRepo& repo, std::string_view commit_id,
                                       std::string_view filename) const {
  return append_path(append_path(append_path(repo_path(repo), "snapshots"), commit_id), filename);
}

std::string ModelCache::blob_file(const HubRepo& repo, std::string_view etag) const {
  return append_path(append_path(repo_path(repo), "blobs"), etag);
}

std::optional<std::string> ModelCache::lookup_cached(const HubRepo& repo, std::string_view filename) const {
  auto commit = base::read_whole_file(revision_ref_file(repo), SMALL_FILE_LIMIT);
  // The ref's text is about to become part of a path, so it is checked like any outside value; an
  // empty ref fails here too.
  if (!commit || !base::is_valid_utf8(*commit) || !is_safe_path_value(*commit)) return std::nullopt;
  std::string entry = snapshot_entry(repo, *commit, filename);
  if (!resolves(entry)) return std::nullopt;
  return entry;
}

std::string ModelCache::new_temp_file_path() const {
  std::string tmp = append_path(root_, "tmp");
  (void)create_folders(tmp);
  // If the folder could not be made, opening this path fails and create_temp_file reports that.
  return append_path(tmp, random_temp_name());
}

Result<TempFile, HubError> ModelCache::create_temp_file() const {
  constexpr int ATTEMPTS = 8;
  for (int attempt = 1;; ++attempt) {
    std::string path = new_temp_file_path();
    int fd = open_private(path);
    if (fd >= 0) return TempFile{std::move(path), fd};
    // Only a taken name is worth another draw; other errors, or the eighth taken name, end the
    // loop. The descriptor passes to the caller, who must close it.
    if (errno != EEXIST || attempt == ATTEMPTS) return fail_with(file_system_error_from_errno(path));
  }
}

Result<void, HubError> ModelCache::store_blob(const std::string& temp, const std::string& blob) const {
  // rename replaces the name in one step, so readers see the old blob or the new one. It works
  // only within one file system, which is why temporary files live under the same root.
  if (std::rename(temp.c_str(), blob.c_str()) != 0)
    return fail_with(file_system_error_from_errno(temp + " -> " + blob));
  return {};
}

Result<void, HubError> ModelCache::link_snapshot_entry(const HubRepo& repo, std::string_view commit_id,
                                                       std::string_view filename, const std::string& blob) const {
  std::string entry = snapshot_entry(repo, commit_id, filename);
  (void)create_folders(parent_of(entry));
  // With the blob already in place, an older link that dangled for lack of it resolves again and
  // is kept. A link that still dangles is not replaced: symlink then fails with EEXIST.
  if (resolves(entry)) return {};
  if (::symlink(link_target(blob, entry).c_str(), entry.c_str()) != 0) {
    return fail_with(file_system_error_from_errno(entry));
  }
  return {};
}

Result<void, HubError> ModelCache::record_revision(const HubRepo& repo, std::string_view commit_id) const {
  std::string ref = revision_ref_file(repo);
  // A revision may hold "/", as in "refs/pr/1", so its ref file can lie several folders deep.
  if (auto made = create_folders(parent_of(ref)); !made) return made;
  int fd = ::open(ref.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return fail_with(file_system_error_from_errno(ref));
  std::string_view text = base::is_valid_utf8(commit_id) ? trim_white_space(commit_id) : commit_id;
  auto written = write_all(fd, text, ref);
  // The descriptor is closed whether or not writing worked, and a close error is reported only
  // when no write error came first.
  if (::close(fd) != 0 && written) return fail_with(file_system_error_from_errno(ref));
  return written;
}

Result<void, HubError> create_folders(const std::string& path) {
  // The parent of a bare relative name is empty and means the working directory, so there is
  // nothing to create.
  if (path.empty()) return {};
  std::error_code error;
  std::filesystem::create_directories(path, error);
  if (error) return fail_with(file_system_error(error, path));
  return {};
}

Result<int, HubError> create_private_file(const std::string& path) {
  int fd = open_private(path);
  if (fd < 0) return fail_with(file_system_error_from_errno(path));
  return fd;
}

mode_t cache_file_mode() {
  // umask() itself would have to change the mask to read it, racing with other threads.
  if (auto status = base::read_whole_file("/proc/self/status", 1 << 20)) {
    // The leading line break ties the match to the start of a line; the 7 added below is the
    // length of this search text.
    std::size_t at = status->find("\nUmask:");
    if (at != std::string::npos) {
      std::size_t pos = at + 7;
      while (pos < status->size() && ((*status)[pos] == ' ' || (*status)[pos] == '\t')) ++pos;
      mode_t mask = 0;
      std::size_t digits = 0;
      while (pos < status->size() && (*status)[pos] >= '0' && (*status)[pos] <= '7') {
        mask = static_cast<mode_t>(mask * 8 + ((*status)[pos] - '0'));
        ++pos;
        ++digits;
      }
      // Tells a mask of 0 from a line without digits. "0022" is read as octal 022 and gives 0644;
      // "0000" gives 0666.
      if (digits > 0) return 0666 & ~mask;
    }
  }
  return 0644;
}

}  // namespace vesk::hub
