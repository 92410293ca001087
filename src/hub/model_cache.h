// ModelCache: the on-disk layout of downloaded repository files.
//
//   <root>/<repo folder>/refs/<revision>              commit id the revision resolved to
//   <root>/<repo folder>/blobs/<etag>                 file content, named by etag
//   <root>/<repo folder>/snapshots/<commit>/<file>    relative symlink to ../../blobs/<etag>
//   <root>/tmp/<7 random characters>                  downloads in progress or failed
//
// Paths are built by appending names to the root as given, so they are relative when
// the root is. Folders are created 0777 and files 0666, before the umask; a temporary
// file is private to the user (0600) while it is written. No locks are taken:
// temporary files are created exclusively under random names and content files are
// placed by atomic rename.
//
// Thread-safety: a ModelCache is immutable; every method may be called from any
// thread or process at once.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

#include "hub/hub_errors.h"
#include "hub/hub_repo.h"
#include "vesk/result.h"

namespace vesk::hub {

// `path` + "/" + `name`, without a "/" when `path` is empty or already ends in one.
std::string append_path(std::string_view path, std::string_view name);

// The relative link text that leads from `entry` to `blob` (both built from one root).
std::string link_target(std::string_view blob, std::string_view entry);

// A temporary file just created, open for writing; the caller closes `fd`.
struct TempFile {
  std::string path;
  int fd = -1;
};

class ModelCache {
 public:
  explicit ModelCache(std::string cache_root) : root_(std::move(cache_root)) {}

  const std::string& root() const { return root_; }

  // "models--owner--name": every "/" of "models--" + repo_id becomes "--".
  static std::string repo_folder(const HubRepo& repo);
  std::string revision_ref_file(const HubRepo& repo) const;
  std::string snapshot_entry(const HubRepo& repo, std::string_view commit_id, std::string_view filename) const;
  std::string blob_file(const HubRepo& repo, std::string_view etag) const;

  // The snapshot entry of `filename` at the commit the revision's ref file names
  // (read as is, untrimmed), when that entry resolves to an existing file. A ref that
  // is not a small regular file, or whose text is not a safe path value (see
  // is_safe_path_value), is a miss. Never writes and never fails: any problem is a miss.
  std::optional<std::string> lookup_cached(const HubRepo& repo, std::string_view filename) const;

  // <root>/tmp/<random name>; creates the tmp folder (ignoring failure), not the file.
  std::string new_temp_file_path() const;

  // A new file at new_temp_file_path(), created with create_private_file; a name that
  // is already taken is drawn again (a few times). FileSystem error naming the path.
  Result<TempFile, HubError> create_temp_file() const;

  // Renames `temp` onto `blob`, replacing any file there.
  Result<void, HubError> store_blob(const std::string& temp, const std::string& blob) const;

  // Creates the snapshot entry as a relative symlink to `blob`, unless an entry that
  // resolves already exists (then it is left as it is).
  Result<void, HubError> link_snapshot_entry(const HubRepo& repo, std::string_view commit_id, std::string_view filename,
                                             const std::string& blob) const;

  // Writes the trimmed commit id, with no line end, as the revision's ref file.
  Result<void, HubError> record_revision(const HubRepo& repo, std::string_view commit_id) const;

 private:
  std::string repo_path(const HubRepo& repo) const;
  std::string root_;
};

// Creates `path` and every missing ancestor folder (0777 before the umask).
Result<void, HubError> create_folders(const std::string& path);

// Creates the file `path` for writing, exclusively (an existing file or link of that
// name, dangling or not, fails with "File exists") and readable by the user only.
// Returns the open descriptor; FileSystem error naming the path.
Result<int, HubError> create_private_file(const std::string& path);

// The mode of finished cache files: 0666 less the process umask (read without
// changing it; 0644 where the system does not tell it).
mode_t cache_file_mode();

}  // namespace vesk::hub
