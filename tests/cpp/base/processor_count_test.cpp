/*
 * Checks how the processor count follows from the scheduler's affinity mask and from control group
 * CPU quotas. The fixture gives each test a private tree for quota files, and count() stores a
 * membership text and passes both fake paths to available_processors, so the host's own groups
 * have no say. The affinity mask is real, so expected values are computed from it.
 */
#include "base/processor_count.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace vesk::base {
namespace {

namespace fs = std::filesystem;

int affinity_count() {
  // Pid 0 asks about the calling thread. A failed call gives -1, a value no real mask can produce.
  cpu_set_t set;
  CPU_ZERO(&set);
  return sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : -1;
}

// A fake /sys/fs/cgroup tree and /proc/self/cgroup file under a fresh directory.
class FakeCgroup : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("vesk_cgroup_" + std::to_string(getpid()) + "_" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_ / "sys");
  }
  void TearDown() override { fs::remove_all(root_); }

  void write(const std::string& relative, const std::string& content) {
    fs::path path = root_ / relative;
    fs::create_directories(path.parent_path());
    // The temporary stream is flushed and closed at the end of this statement, so count() reads
    // complete content. Opening truncates, which lets a loop rewrite the same file.
    std::ofstream(path) << content;
  }
  int count(const std::string& membership) {
    write("proc_self_cgroup", membership);
    auto result = available_processors((root_ / "sys").string(), (root_ / "proc_self_cgroup").string());
    EXPECT_TRUE(result.ok());
    return result.ok() ? *result : -1;
  }

  fs::path root_;
};

TEST_F(FakeCgroup, Version2QuotaLowersTheAffinityCount) {
  const int affinity = affinity_count();
  ASSERT_GE(affinity, 1);
  // With fewer than 3 processors a quota of 2 could not be told from the affinity count.
  if (affinity < 3) GTEST_SKIP() << "needs at least 3 processors in the affinity set";
  struct Case {
    const char* cpu_max;
    int expected;
  };
  // Quota over period, rounded down but at least 1: 250000/100000 gives 2 and 50000/100000 gives
  // 1. 100000000/1000 allows 100000 processors, so the affinity count stays the smaller one.
  const std::vector<Case> cases = {
      {"max 100000\n", affinity}, {"200000 100000\n", 2},       {"250000 100000", 2},
      {"50000 100000\n", 1},      {"100000000 1000", affinity}, {"garbage\n", affinity},
  };
  for (const auto& c : cases) {
    write("sys/cpu.max", c.cpu_max);
    EXPECT_EQ(count("0::/\n"), c.expected) << c.cpu_max;
  }
}

TEST_F(FakeCgroup, Version2QuotaOfAnAncestorGroupCounts) {
  if (affinity_count() < 3) GTEST_SKIP() << "needs at least 3 processors in the affinity set";
  write("sys/cpu.max", "max 100000\n");
  write("sys/app/cpu.max", "200000 100000\n");
  // The group itself and the root are unlimited, so the 2 can come only from the group between
  // them.
  write("sys/app/worker/cpu.max", "max 100000\n");
  EXPECT_EQ(count("0::/app/worker\n"), 2);
}

TEST_F(FakeCgroup, Version1CfsQuota) {
  const int affinity = affinity_count();
  if (affinity < 3) GTEST_SKIP() << "needs at least 3 processors in the affinity set";
  const std::string membership = "12:memory:/x\n4:cpu,cpuacct:/\n0::/\n";
  write("sys/cpu,cpuacct/cpu.cfs_period_us", "100000\n");
  // A quota of -1 is how version 1 says there is no limit.
  write("sys/cpu,cpuacct/cpu.cfs_quota_us", "-1\n");
  EXPECT_EQ(count(membership), affinity);
  write("sys/cpu,cpuacct/cpu.cfs_quota_us", "200000\n");
  EXPECT_EQ(count(membership), 2);
  // A plain "cpu" mount is found too.
  fs::remove_all(root_ / "sys/cpu,cpuacct");
  write("sys/cpu/cpu.cfs_period_us", "100000\n");
  write("sys/cpu/cpu.cfs_quota_us", "10000\n");
  EXPECT_EQ(count(membership), 1);
}

TEST_F(FakeCgroup, NoControlGroupFilesLeaveTheAffinityCount) {
  EXPECT_EQ(count("0::/\n"), affinity_count());
  EXPECT_EQ(count(""), affinity_count());
  auto unreadable = available_processors((root_ / "none").string(), (root_ / "missing").string());
  ASSERT_TRUE(unreadable.ok());
  EXPECT_EQ(*unreadable, affinity_count());
}

TEST(AvailableProcessors, IsPositiveAndWithinTheAffinitySet) {
  auto count = available_processors();
  ASSERT_TRUE(count.ok()) << count.error().message;
  EXPECT_GE(*count, 1);
  EXPECT_LE(*count, affinity_count());
}

}  // namespace
}  // namespace vesk::base
