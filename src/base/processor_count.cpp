#include "base/processor_count.h"

#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "base/whole_file.h"

namespace vesk::base {
namespace {

// cgroup and proc files hold a line or a few dozen; sysfs gives them a size of a page.
constexpr uint64_t MAX_CONTROL_FILE_BYTES = uint64_t{1} << 20;

std::optional<std::string> read_file(const std::string& path) {
  auto text = read_whole_file(path, MAX_CONTROL_FILE_BYTES);
  if (!text.ok()) return std::nullopt;
  return std::move(text).value();
}

std::optional<long long> parse_integer(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
  long long value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Processors allowed by a quota of `quota` per `period` microseconds; nullopt for
// no quota.
std::optional<int> quota_processors(long long quota, long long period) {
  if (quota <= 0 || period <= 0) return std::nullopt;
  long long count = quota / period;
  if (count < 1) count = 1;
  return count > 1'000'000 ? 1'000'000 : static_cast<int>(count);
}

// cgroup v2 "cpu.max": "<quota> <period>", quota "max" for none.
std::optional<int> cpu_max_limit(const std::string& directory) {
  auto text = read_file(directory + "/cpu.max");
  if (!text) return std::nullopt;
  std::istringstream fields(*text);
  std::string quota;
  std::string period;
  if (!(fields >> quota >> period) || quota == "max") return std::nullopt;
  auto q = parse_integer(quota);
  auto p = parse_integer(period);
  if (!q || !p) return std::nullopt;
  return quota_processors(*q, *p);
}

// cgroup v1 cpu.cfs_quota_us / cpu.cfs_period_us, quota -1 for none.
std::optional<int> cfs_limit(const std::string& directory) {
  auto quota_text = read_file(directory + "/cpu.cfs_quota_us");
  auto period_text = read_file(directory + "/cpu.cfs_period_us");
  if (!quota_text || !period_text) return std::nullopt;
  auto q = parse_integer(*quota_text);
  auto p = parse_integer(*period_text);
  if (!q || !p) return std::nullopt;
  return quota_processors(*q, *p);
}

std::optional<int> smaller(std::optional<int> a, std::optional<int> b) {
  if (!a) return b;
  if (!b) return a;
  return *a < *b ? a : b;
}

// `path` ("/a/b") and each of its ancestors up to "/", each appended to `mount`.
std::vector<std::string> directories_up(const std::string& mount, std::string path) {
  std::vector<std::string> result;
  while (!path.empty() && path.back() == '/') path.pop_back();
  while (true) {
    result.push_back(mount + path);
    if (path.empty()) break;
    size_t slash = path.rfind('/');
    path.erase(slash == std::string::npos ? 0 : slash);
  }
  return result;
}

// The tightest quota on the process's control group and its ancestors. Paths in
// /proc/self/cgroup are relative to the hierarchy's mount point; inside a
// container they may name a group the container cannot see, so the mount root
// itself is always consulted too.
std::optional<int> cgroup_limit(const std::string& cgroup_root, const std::string& proc_self_cgroup) {
  auto membership = read_file(proc_self_cgroup);
  if (!membership) return std::nullopt;
  std::optional<int> limit;
  std::istringstream lines(*membership);
  std::string line;
  while (std::getline(lines, line)) {
    size_t first = line.find(':');
    size_t second = first == std::string::npos ? std::string::npos : line.find(':', first + 1);
    if (second == std::string::npos) continue;
    std::string hierarchy = line.substr(0, first);
    std::string controllers = line.substr(first + 1, second - first - 1);
    std::string path = line.substr(second + 1);
    if (hierarchy == "0" && controllers.empty()) {
      for (const std::string& mount : {cgroup_root, cgroup_root + "/unified"}) {
        for (const auto& directory : directories_up(mount, path)) limit = smaller(limit, cpu_max_limit(directory));
      }
      continue;
    }
    bool has_cpu = false;
    std::istringstream names(controllers);
    std::string name;
    while (std::getline(names, name, ',')) has_cpu = has_cpu || name == "cpu";
    if (!has_cpu) continue;
    std::string named_mount = cgroup_root;
    named_mount.append("/").append(controllers);
    for (const std::string& mount : {named_mount, cgroup_root + "/cpu"}) {
      for (const auto& directory : directories_up(mount, path)) limit = smaller(limit, cfs_limit(directory));
    }
  }
  return limit;
}

}  // namespace

Result<int> available_processors(const std::string& cgroup_root, const std::string& proc_self_cgroup) {
  int count = 0;
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    count = CPU_COUNT(&set);
  } else {
    errno = 0;
    long online = sysconf(_SC_NPROCESSORS_ONLN);
    if (online < 1) {
      return fail(std::string("Failed to count the processors: ") +
                  (errno != 0 ? std::strerror(errno) : "no processor online"));
    }
    count = static_cast<int>(online);
  }
  if (auto limit = cgroup_limit(cgroup_root, proc_self_cgroup); limit && *limit < count) count = *limit;
  return count < 1 ? 1 : count;
}

Result<int> available_processors() { return available_processors("/sys/fs/cgroup", "/proc/self/cgroup"); }

size_t usable_processors() {
  static const size_t count = [] {
    auto available = available_processors();
    return available.ok() ? static_cast<size_t>(*available) : size_t{1};
  }();
  return count;
}

}  // namespace vesk::base
