/*
 * Checks the reading of whole files under a size bound, the opening of regular files and the
 * wording of byte counts. The fixture gives each test a fresh folder, and its write() returns the
 * path that a test hands on. Failures are compared by exact message: read_whole_file puts the path
 * into it, while open_regular_file gives the bare reason and an OS error number.
 */
#include "base/whole_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <fstream>

namespace vesk::base {
namespace {

namespace fs = std::filesystem;

class WholeFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep test processes running side by side out of each other's
    // folders.
    folder_ = fs::temp_directory_path() / ("vesk_base_" + std::to_string(::getpid()) + "_" +
                                           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(folder_);
    fs::create_directories(folder_);
  }
  void TearDown() override { fs::remove_all(folder_); }

  std::string write(const std::string& name, const std::string& bytes) {
    const std::string path = (folder_ / name).string();
    // Closed at the end of the statement, so the bytes are in the file before the path is used.
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }

  fs::path folder_;
};

TEST_F(WholeFile, ReadsEveryByteUpToTheBound) {
  std::string bytes(200000, 'x');  // several read blocks
  // A zero byte inside and a line feed at the end would be lost by code that treats the content as
  // a C string or a line.
  bytes[7] = '\0';
  bytes.back() = '\n';
  const std::string path = write("f", bytes);
  // The bound is inclusive: 200000 bytes pass a limit of 200000, and an empty file passes a limit
  // of 0.
  auto read = read_whole_file(path, bytes.size());
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_EQ(*read, bytes);

  auto empty = read_whole_file(write("empty", ""), 0);
  ASSERT_TRUE(empty) << empty.error().message;
  EXPECT_EQ(*empty, "");

  const std::string link = (folder_ / "link").string();
  fs::create_symlink(path, link);
  auto through_link = read_whole_file(link, bytes.size());
  ASSERT_TRUE(through_link) << through_link.error().message;
  EXPECT_EQ(through_link->size(), bytes.size());
}

TEST_F(WholeFile, FailsNamingThePath) {
  const std::string missing = (folder_ / "missing").string();
  const std::string fifo = (folder_ / "fifo").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string large = write("large", std::string(1025, 'x'));
  struct Case {
    std::string path;
    std::uint64_t max_bytes;
    std::string message;
  } cases[] = {
      {missing, 100, "No such file or directory: " + missing},
      {folder_.string(), 100, "Is a directory: " + folder_.string()},
      {fifo, 100, "Not a regular file: " + fifo},  // at once: no writer is waited for
      {"/dev/zero", 100, "Not a regular file: /dev/zero"},
      {large, 1024, "File is larger than 1 KiB: " + large},
      // Reports size 0, then holds more: the bound holds while reading.
      {"/proc/self/status", 10, "File is larger than 10 bytes: /proc/self/status"},
  };
  for (const Case& c : cases) {
    auto read = read_whole_file(c.path, c.max_bytes);
    ASSERT_FALSE(read) << c.path;
    EXPECT_EQ(read.error().message, c.message);
  }
}

TEST_F(WholeFile, OpensRegularFilesOnly) {
  auto file = open_regular_file(write("f", "abc"));
  ASSERT_TRUE(file) << file.error().message;
  EXPECT_GE(file->fd.get(), 0);
  EXPECT_EQ(file->size, 3u);
  FileDescriptor moved = std::move(file->fd);
  // Moving leaves -1 behind, so one object at a time holds the descriptor.
  EXPECT_EQ(file->fd.get(), -1);
  EXPECT_GE(moved.get(), 0);

  auto folder = open_regular_file(folder_.string());
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().message, "Is a directory");
  EXPECT_EQ(folder.error().os_error, EISDIR);
  auto device = open_regular_file("/dev/null");
  ASSERT_FALSE(device);
  EXPECT_EQ(device.error().message, "Not a regular file");
  EXPECT_EQ(device.error().os_error, 0);
}

// A unit is used when it divides the count without remainder: 1536 is 1.5 KiB and stays in bytes,
// while 1 MiB plus 1024 bytes is 1025 KiB.
TEST(DescribeBytes, UsesTheLargestExactUnit) {
  struct Case {
    std::uint64_t bytes;
    const char* text;
  } cases[] = {
      {0, "0 bytes"},          {100, "100 bytes"}, {1024, "1 KiB"},       {1536, "1536 bytes"},
      {512 * 1024, "512 KiB"}, {1 << 20, "1 MiB"}, {16u << 20, "16 MiB"}, {(1u << 20) + 1024, "1025 KiB"},
  };
  for (const Case& c : cases) EXPECT_EQ(describe_bytes(c.bytes), c.text) << c.bytes;
}

}  // namespace
}  // namespace vesk::base
