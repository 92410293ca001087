/*
 * Writes small stopword files byte for byte into a temporary folder and checks what read_stopwords
 * makes of them. The fixture gives each test its own folder, and `write` returns the path that
 * goes straight to the reader. The cases pin down line splitting, UTF-8 checking and the error for
 * a missing file.
 */
#include "model/stopwords.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace vesk {
namespace {

class StopwordFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep tests that run at the same time out of each other's
    // folders.
    dir_ = std::filesystem::temp_directory_path() /
           ("vesk-stopwords-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string write(const std::string& bytes) {
    const auto path = (dir_ / "stopwords.txt").string();
    // The temporary stream closes at the end of this statement, so the bytes are on file before
    // the path is returned.
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }

  std::filesystem::path dir_;
};

TEST_F(StopwordFile, SplitsLinesExactly) {
  struct Case {
    std::string bytes;
    std::vector<std::string> entries;
  };
  // Only a line feed ends a line, and one CR directly before it goes too. A final line feed opens
  // no extra entry, while blank lines, spaces, case and duplicates are kept.
  const std::vector<Case> cases = {
      {"a\r\nthe\n\nof", {"a", "the", "", "of"}},
      {"a\nthe\n", {"a", "the"}},
      {"the\r", {"the\r"}},               // no line feed: taken whole
      {"x\ry\n", {"x\ry"}},               // a CR inside a line stays
      {" the \nThe\nthe\nthe\n", {" the ", "The", "the", "the"}},
      {"", {}},
      {"\n", {""}},
      {"\r\n\r\n", {"", ""}},
      {"caf\xc3\xa9\n\xe2\x80\x99s\n", {"caf\xc3\xa9", "\xe2\x80\x99s"}},
  };
  for (const auto& c : cases) {
    auto words = read_stopwords(write(c.bytes));
    ASSERT_TRUE(words.ok()) << words.error().message;
    EXPECT_EQ(*words, c.entries) << testing::PrintToString(c.bytes);
  }
}

TEST_F(StopwordFile, LongFileCrossesBufferBoundaries) {
  std::string bytes;
  std::vector<std::string> expected;
  for (int i = 0; i < 5000; ++i) {
    expected.push_back("word" + std::to_string(i) + (i % 7 == 0 ? "\r" : ""));
    // Every seventh line ends in two CRs, of which only one is dropped: i = 7 expects "word7\r".
    // Others alternate between CRLF and LF.
    bytes += "word" + std::to_string(i) + (i % 7 == 0 ? "\r\r\n" : (i % 2 ? "\r\n" : "\n"));
  }
  auto words = read_stopwords(write(bytes));
  ASSERT_TRUE(words.ok());
  EXPECT_EQ(*words, expected);
}

TEST_F(StopwordFile, InvalidUtf8LineFailsTheWholeRead) {
  // In order: a byte that never occurs in UTF-8, a sequence cut off by the end of the file, an
  // encoded surrogate and an overlong form.
  for (const std::string bytes : {"the\n\xff\nof\n", "ok\nlast\xc3", "\xed\xa0\x80\n", "\xc0\xaf\n"}) {
    auto words = read_stopwords(write(bytes));
    ASSERT_FALSE(words.ok()) << testing::PrintToString(bytes);
    EXPECT_NE(words.error().message.find("UTF-8"), std::string::npos) << words.error().message;
  }
}

TEST_F(StopwordFile, MissingFileFailsWithItsPath) {
  const auto path = (dir_ / "absent.txt").string();
  auto words = read_stopwords(path);
  ASSERT_FALSE(words.ok());
  EXPECT_NE(words.error().message.find(path), std::string::npos);
  // Error 2 is ENOENT, no such file or directory.
  EXPECT_NE(words.error().message.find("os error 2"), std::string::npos);
}

}  // namespace
}  // namespace vesk
