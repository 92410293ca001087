/*
 * Runs the model cache against real folders and checks the paths it builds, the links and files it
 * makes, and the answers it gives on lookup. A download travels from a private file in tmp to a
 * blob, then to a snapshot entry that links to the blob by a relative path, and last to a ref file
 * that holds the commit name. Lookup goes the other way: it reads the ref, enters the snapshot
 * folder of that name and returns the entry if the link still leads to a file. Temporary names and
 * file modes are tested on their own because they depend on process state, namely the random
 * generator and the umask.
 */
#include "hub/model_cache.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <vector>

#include "base/whole_file.h"
#include "hub/fake_hub.h"
#include "hub/file_text.h"
#include "hub/temp_file_name.h"

namespace vesk::hub {
namespace {

namespace fs = std::filesystem;
using fakes::TempFolder;

const HubRepo REPO{"Talvix/wordscore_encoder", "main"};

// Makes the parent folders first, since ofstream creates none. An existing file is emptied, and
// the stream is closed at the end of the statement, so the text is on disk before the next check
// reads it.
void write_file(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

TEST(ModelCacheNames, RepoFolderOfAModel) {
  struct Case {
    std::string id;
    std::string folder;
  } cases[] = {
      {"Talvix/wordscore_encoder", "models--Talvix--wordscore_encoder"},
      {"a/b", "models--a--b"},
      {"plain", "models--plain"},
  };
  for (const Case& c : cases) EXPECT_EQ(ModelCache::repo_folder({c.id, "main"}), c.folder) << c.id;
}

// A slash at the end of the root is not doubled, and a revision with slashes becomes nested
// folders: "refs/pr/1" lands below the repo's own refs folder, hence "refs/refs/pr/1".
TEST(ModelCacheNames, PathsAppendOneNameAtATime) {
  ModelCache relative(".vesk_cache");
  EXPECT_EQ(relative.blob_file(REPO, "E"), ".vesk_cache/models--Talvix--wordscore_encoder/blobs/E");
  EXPECT_EQ(relative.snapshot_entry(REPO, "K", "onnx/model.onnx"),
            ".vesk_cache/models--Talvix--wordscore_encoder/snapshots/K/onnx/model.onnx");
  EXPECT_EQ(relative.revision_ref_file({"a/b", "refs/pr/1"}), ".vesk_cache/models--a--b/refs/refs/pr/1");
  EXPECT_EQ(ModelCache("/root/").blob_file(REPO, "E"), "/root/models--Talvix--wordscore_encoder/blobs/E");
  // An empty root must give a relative path. A bare join with "/" would point at the root of the
  // file system instead.
  EXPECT_EQ(ModelCache("").blob_file(REPO, "E"), "models--Talvix--wordscore_encoder/blobs/E");
}

// The target is counted from the folder that holds the entry. For
// root/M/snapshots/K/onnx/model.onnx that means leaving onnx, K and snapshots, three steps up to
// root/M, and then going down to blobs/E. Doubled slashes and "." parts must not change the count.
TEST(ModelCacheNames, LinkTargetClimbsOutOfTheSnapshotFolder) {
  struct Case {
    std::string blob, entry, target;
  } cases[] = {
      {"root/M/blobs/E", "root/M/snapshots/K/model.onnx", "../../blobs/E"},
      {"root/M/blobs/E", "root/M/snapshots/K/onnx/model.onnx", "../../../blobs/E"},
      {"/abs/root/M/blobs/E", "/abs/root/M/snapshots/K/a/b/c", "../../../../blobs/E"},
      {"./root//M/blobs/E", "root/M/./snapshots/K/f", "../../blobs/E"},
      {"M/blobs/E", "M/snapshots/K/f", "../../blobs/E"},
  };
  for (const Case& c : cases) EXPECT_EQ(link_target(c.blob, c.entry), c.target) << c.entry;
}

TEST(TempFileName, DrawsFromTheAlphabetAndRejectsHighValues) {
  // Values above 0xF7FFFFFF are skipped; the top six bits index the alphabet.
  std::vector<std::uint32_t> values = {0xF8000000u, 0x00000000u, 0xFFFFFFFFu, 0x04000000u, 0xF7FFFFFFu,
                                       0x64000000u, 0x68000000u, 0xD0000000u, 0xCC000000u};
  // Counts the draws, so the test can tell a skipped value from one that was never asked for.
  std::size_t next = 0;
  std::string name = temp_name_from([&] { return values[next++]; });
  // The shift by 26 bits gives, in order, 0 (A), 1 (B), 61 (9), 25 (Z), 26 (a), 52 (0) and 51 (z).
  // The alphabet therefore runs through capitals, small letters and digits.
  EXPECT_EQ(name, "AB9Za0z");
  // Nine draws make seven letters, because two values are rejected. Indexes 62 and 63 have no
  // letter, and skipping them keeps the other 62 equally likely, which a modulo would not.
  EXPECT_EQ(next, values.size());

  // There are 62^7, about 3.5 million million, names, so a chance repeat among 200 is a matter of
  // a few in a thousand million. A repeat here means the generator is broken.
  std::set<std::string> names;
  for (int i = 0; i < 200; ++i) {
    std::string n = random_temp_name();
    ASSERT_EQ(n.size(), 7u);
    for (char c : n) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c))) << n;
    names.insert(n);
  }
  EXPECT_EQ(names.size(), 200u);
}

// A fork copies the parent's memory, generator state included. Two processes sharing a cache would
// then pick the same temporary names unless the child seeds itself again.
TEST(TempFileName, ForkedChildDrawsOtherNames) {
  (void)random_temp_name();  // seeds this thread's generator before the fork
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  pid_t pid = ::fork();
  // The child ends with _exit, so it neither runs on into the remaining tests nor flushes output
  // buffers copied from the parent.
  if (pid == 0) {
    std::string n = random_temp_name();
    (void)!::write(pipe_fds[1], n.data(), n.size());
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  // Seven characters and a closing zero. The parent has closed its own write end by now, so a
  // child that dies early gives an end of file here and not an endless wait.
  char child[8] = {};
  ASSERT_EQ(::read(pipe_fds[0], child, 7), 7);
  ::close(pipe_fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // This is the parent's first draw after the fork, as the child's was, so with a shared state the
  // two would be equal.
  EXPECT_NE(std::string(child), random_temp_name()) << "the child repeated the parent's next name";
}

// The members are built in this order because root needs the folder's path and the cache needs
// root. The cache folder itself is not created, so a test starts without one.
class ModelCacheFiles : public ::testing::Test {
 protected:
  TempFolder folder;
  std::string root = folder.path() + "/cache";
  ModelCache cache{root};
};

TEST_F(ModelCacheFiles, MissingCacheIsAMissAndTempPathCreatesTmp) {
  EXPECT_FALSE(cache.lookup_cached(REPO, "model.onnx"));
  // A lookup must leave no trace, not even an empty cache folder.
  EXPECT_FALSE(fs::exists(root));
  std::string temp = cache.new_temp_file_path();
  EXPECT_TRUE(fs::is_directory(root + "/tmp"));
  EXPECT_EQ(fs::path(temp).parent_path(), fs::path(root + "/tmp"));
  EXPECT_EQ(fs::path(temp).filename().string().size(), 7u);
  // Only a name is handed out; the file comes into being when the caller writes it.
  EXPECT_FALSE(fs::exists(temp));
}

TEST_F(ModelCacheFiles, StoreLinkRecordThenLookupHits) {
  std::string temp = cache.new_temp_file_path();
  write_file(temp, "weights");
  std::string blob = cache.blob_file(REPO, "E1");
  fs::create_directories(fs::path(blob).parent_path());
  ASSERT_TRUE(cache.store_blob(temp, blob));
  // The temporary file is moved to the blob's place, not copied, so its old name is gone.
  EXPECT_FALSE(fs::exists(temp));
  ASSERT_TRUE(cache.link_snapshot_entry(REPO, "K1", "onnx/model.onnx", blob));
  // Space around the commit name is trimmed on writing. Lookup does not trim, so an untrimmed ref
  // would never hit.
  ASSERT_TRUE(cache.record_revision(REPO, "  K1\n"));

  std::string entry = cache.snapshot_entry(REPO, "K1", "onnx/model.onnx");
  // Reads the link's own text: a relative target, one step longer than for a file at the top of
  // the snapshot because of the onnx folder.
  EXPECT_EQ(fs::read_symlink(entry).string(), "../../../blobs/E1");
  EXPECT_EQ(fakes::file_text(cache.revision_ref_file(REPO)), "K1");
  // The caller gets the snapshot path with its readable file name, not the blob it resolves to.
  EXPECT_EQ(cache.lookup_cached(REPO, "onnx/model.onnx"), entry);
  EXPECT_EQ(fakes::file_text(entry), "weights");

  // The umask can be read only by setting it, so it is set to 0 and put back at once. With a umask
  // of 022 the checks below expect 0644 for the ref and 0755 for tmp.
  mode_t mask = ::umask(0);
  ::umask(mask);
  struct stat info;
  ASSERT_EQ(::stat(cache.revision_ref_file(REPO).c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0666 & ~mask);
  ASSERT_EQ(::stat((root + "/tmp").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0777 & ~mask);
}

TEST_F(ModelCacheFiles, RefTextIsUsedUntrimmedOnLookup) {
  std::string blob = cache.blob_file(REPO, "E1");
  write_file(blob, "x");
  ASSERT_TRUE(cache.link_snapshot_entry(REPO, "K1", "f.txt", blob));
  // With the line end kept, the ref names a snapshot folder "K1\n", which does not exist.
  write_file(cache.revision_ref_file(REPO), "K1\n");
  EXPECT_FALSE(cache.lookup_cached(REPO, "f.txt"));
  write_file(cache.revision_ref_file(REPO), "K1");
  EXPECT_TRUE(cache.lookup_cached(REPO, "f.txt"));
  // These bytes are not valid UTF-8, and the result is a plain miss.
  write_file(cache.revision_ref_file(REPO), "\xff\xfe");
  EXPECT_FALSE(cache.lookup_cached(REPO, "f.txt"));
}

// A ref (or token file) that is no regular file is a miss at once: no wait on a FIFO,
// no endless read of a device, nothing past SMALL_FILE_LIMIT.
TEST_F(ModelCacheFiles, RefThatIsNoRegularFileIsAMiss) {
  // Sets up an entry that would hit, so that the ref alone decides the outcome below.
  std::string blob = cache.blob_file(REPO, "E1");
  write_file(blob, "x");
  ASSERT_TRUE(cache.link_snapshot_entry(REPO, "K1", "f.txt", blob));
  const std::string ref = cache.revision_ref_file(REPO);
  fs::create_directories(fs::path(ref).parent_path());
  // In order: a FIFO nobody writes to, a link to a device without end, a folder, and a regular
  // file one byte over the limit that starts with a valid name.
  const std::vector<std::function<void()>> replacements = {
      [&] { ASSERT_EQ(::mkfifo(ref.c_str(), 0600), 0); },
      [&] { fs::create_symlink("/dev/zero", ref); },
      [&] { fs::create_directory(ref); },
      [&] {
        write_file(ref, "K1");
        fs::resize_file(ref, SMALL_FILE_LIMIT + 1);
      },
  };
  for (size_t i = 0; i < replacements.size(); ++i) {
    // Clears the name for the next kind. A link is removed itself, so its target in /dev is left
    // alone.
    fs::remove_all(ref);
    replacements[i]();
    EXPECT_FALSE(cache.lookup_cached(REPO, "f.txt")) << "replacement " << i;
    // Asks the reader directly too, which shows that the ref was refused and did not merely name
    // an unknown snapshot.
    EXPECT_FALSE(base::read_whole_file(ref, SMALL_FILE_LIMIT)) << "replacement " << i;
  }
  fs::remove_all(ref);
  write_file(ref, "K1");
  EXPECT_TRUE(cache.lookup_cached(REPO, "f.txt"));
}

TEST_F(ModelCacheFiles, DanglingEntryMissesAndIsReusedWhenTheBlobReturns) {
  std::string blob = cache.blob_file(REPO, "E1");
  write_file(blob, "x");
  ASSERT_TRUE(cache.link_snapshot_entry(REPO, "K1", "f.txt", blob));
  ASSERT_TRUE(cache.record_revision(REPO, "K1"));
  // Takes away the content but leaves the link and the ref, as a partial cleanup of the cache
  // would.
  fs::remove(blob);
  EXPECT_FALSE(cache.lookup_cached(REPO, "f.txt"));
  // A dangling link of that name cannot be replaced by a new link ...
  auto relinked = cache.link_snapshot_entry(REPO, "K1", "f.txt", blob);
  ASSERT_FALSE(relinked);
  EXPECT_EQ(relinked.error().kind, HubErrorKind::FileSystem);
  EXPECT_EQ(relinked.error().message,
            "I/O error File exists (os error 17): " + cache.snapshot_entry(REPO, "K1", "f.txt"));
  // ... but storing the blob again revives it, and linking then leaves it alone.
  write_file(blob, "y");
  // The link holds a path, not a particular file, so it leads to the new blob as soon as one
  // stands at that path. Linking finds a working entry and succeeds.
  EXPECT_TRUE(cache.link_snapshot_entry(REPO, "K1", "f.txt", blob));
  EXPECT_EQ(fakes::file_text(*cache.lookup_cached(REPO, "f.txt")), "y");
}

TEST_F(ModelCacheFiles, FailuresAreFileSystemErrors) {
  auto stored = cache.store_blob(root + "/tmp/none", cache.blob_file(REPO, "E"));
  ASSERT_FALSE(stored);
  EXPECT_EQ(stored.error().kind, HubErrorKind::FileSystem);
  EXPECT_EQ(stored.error().message,
            "I/O error No such file or directory (os error 2): " + root + "/tmp/none -> " + cache.blob_file(REPO, "E"));

  // A regular file takes the place of the refs folder, so the folder for the ref cannot be made.
  write_file(root + "/models--Talvix--wordscore_encoder/refs", "a file where a folder should be");
  auto recorded = cache.record_revision(REPO, "K");
  ASSERT_FALSE(recorded);
  EXPECT_EQ(recorded.error().kind, HubErrorKind::FileSystem);
  // Just the frame of the message is checked, since the error number depends on which system call
  // meets the obstacle.
  EXPECT_TRUE(recorded.error().message.starts_with("I/O error ")) << recorded.error().message;
  EXPECT_NE(recorded.error().message.find(" (os error "), std::string::npos) << recorded.error().message;
  EXPECT_TRUE(
      recorded.error().message.ends_with("): " + fs::path(cache.revision_ref_file(REPO)).parent_path().string()))
      << recorded.error().message;
}

TEST_F(ModelCacheFiles, RelativeRootGivesRelativePathsThatSurviveAMove) {
  // The working folder belongs to the whole process, so it is kept here and restored at the end
  // for the tests that follow.
  fs::path old_cwd = fs::current_path();
  fs::current_path(folder.path());
  ModelCache relative(".vesk_cache");
  std::string blob = relative.blob_file(REPO, "E");
  write_file(blob, "content");
  ASSERT_TRUE(relative.link_snapshot_entry(REPO, "K", "model.onnx", blob));
  ASSERT_TRUE(relative.record_revision(REPO, "K"));
  auto hit = relative.lookup_cached(REPO, "model.onnx");
  ASSERT_TRUE(hit);
  EXPECT_EQ(*hit, ".vesk_cache/models--Talvix--wordscore_encoder/snapshots/K/model.onnx");
  // The link says "../../blobs/E", which stays inside the renamed tree. A target that included
  // ".vesk_cache" would now dangle.
  fs::rename(".vesk_cache", "moved");
  EXPECT_EQ(fakes::file_text("moved/models--Talvix--wordscore_encoder/snapshots/K/model.onnx"), "content");
  fs::current_path(old_cwd);
}

}  // namespace
}  // namespace vesk::hub

namespace vesk::hub {
namespace {

TEST_F(ModelCacheFiles, RefThatLeavesTheCacheOrIsNoSmallFileIsAMiss) {
  // A real file outside the cache that a climbing ref would reach.
  write_file(folder.path() + "/outside/f.txt", "not from the cache");
  std::string blob = cache.blob_file(REPO, "E1");
  write_file(blob, "x");
  ASSERT_TRUE(cache.link_snapshot_entry(REPO, "K1", "f.txt", blob));
  const std::string ref = cache.revision_ref_file(REPO);
  // With a zero byte, a ref cut short at it must not name the snapshots folder itself.
  using namespace std::string_literals;
  // From snapshots, "../../../outside" climbs past the repo folder and the root to the real file
  // written above. "K1/", "./K1" and "K1//" would reach the valid entry, yet they miss too: a ref
  // has to be one plain name. The s suffix keeps the zero bytes, where a plain C string would end
  // at the first.
  for (const std::string& text :
       {"../../../outside"s, "K1/../../../../outside"s, "K1/"s, "./K1"s, "K1//"s, "\0\0./../.."s, "../\0."s, "K1\0"s}) {
    write_file(ref, text);
    EXPECT_EQ(cache.lookup_cached(REPO, "f.txt"), std::nullopt) << text;
  }
  write_file(ref, "K1");
  ASSERT_TRUE(cache.lookup_cached(REPO, "f.txt"));

  // Not a regular file, or far too long for a commit id: a miss at once, never a hang.
  fs::remove(ref);
  // Opening a FIFO for reading normally waits for a writer, and none ever comes here.
  ASSERT_EQ(::mkfifo(ref.c_str(), 0600), 0);
  EXPECT_EQ(cache.lookup_cached(REPO, "f.txt"), std::nullopt);
  fs::remove(ref);
  fs::create_directories(ref);
  EXPECT_EQ(cache.lookup_cached(REPO, "f.txt"), std::nullopt);
  fs::remove(ref);
  write_file(ref, std::string(SMALL_FILE_LIMIT + 1, 'K'));
  EXPECT_EQ(cache.lookup_cached(REPO, "f.txt"), std::nullopt);
}

TEST_F(ModelCacheFiles, TempFilesAreNewAndPrivate) {
  auto temp = cache.create_temp_file();
  ASSERT_TRUE(temp) << temp.error().message;
  ::close(temp->fd);
  EXPECT_EQ(fs::path(temp->path).parent_path(), fs::path(root + "/tmp"));
  struct stat info;
  // lstat looks at the name itself, so a link to a regular file would not pass as one.
  ASSERT_EQ(::lstat(temp->path.c_str(), &info), 0);
  EXPECT_TRUE(S_ISREG(info.st_mode));
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  // A name already taken, even by a link (dangling or not), is never opened.
  write_file(folder.path() + "/target", "keep");
  const std::string link = root + "/tmp/link";
  const std::string dangling = root + "/tmp/dangling";
  fs::create_symlink(folder.path() + "/target", link);
  fs::create_symlink(folder.path() + "/absent", dangling);
  // Covers a link to a real file, a link to nothing and the regular file just made. Creating
  // through the dangling link would bring "absent" into being, and opening the first could empty
  // "target"; the checks after the loop rule out both.
  for (const std::string& path : {link, dangling, temp->path}) {
    auto opened = create_private_file(path);
    ASSERT_FALSE(opened) << path;
    EXPECT_EQ(opened.error().kind, HubErrorKind::FileSystem);
    EXPECT_EQ(opened.error().message, "I/O error File exists (os error 17): " + path);
  }
  EXPECT_EQ(fakes::file_text(folder.path() + "/target"), "keep");
  EXPECT_FALSE(fs::exists(folder.path() + "/absent"));
}

TEST(CacheFileMode, IsTheUsualModeLessTheUmask) {
  const mode_t saved = ::umask(0);
  for (mode_t mask : {0000, 0022, 0027, 0077, 0777}) {
    ::umask(mask);
    // The mask is read afresh on each call, so the result follows the loop: 0027 gives 0640, and
    // 0777 leaves no permission at all.
    EXPECT_EQ(cache_file_mode(), 0666 & ~mask) << std::oct << mask;
  }
  ::umask(saved);
}

}  // namespace
}  // namespace vesk::hub
