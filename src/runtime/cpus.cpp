#include "runtime/cpus.hpp"

#include <sched.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>
#include <vector>

namespace quillon::runtime {
namespace {

std::vector<std::string_view> split(std::string_view text, char sep) {
  std::vector<std::string_view> out;
  for (;;) {
    auto at = text.find(sep);
    out.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return out;
    text.remove_prefix(at + 1);
  }
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\n' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\n' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::optional<long long> number(std::string_view s) {
  s = trim(s);
  long long v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// Whole CPUs of a quota per period, rounded up; nullopt for no quota.
std::optional<unsigned> cpus_of(long long quota, long long period) {
  if (quota <= 0 || period <= 0) return std::nullopt;
  long long n = (quota + period - 1) / period;
  return static_cast<unsigned>(std::clamp<long long>(n, 1, 1 << 20));
}

// mountinfo writes space, tab, newline and backslash as \ooo.
std::string unescape(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 3 < s.size()) {
      auto oct = s.substr(i + 1, 3);
      if (std::all_of(oct.begin(), oct.end(), [](char c) { return c >= '0' && c <= '7'; })) {
        out += static_cast<char>((oct[0] - '0') * 64 + (oct[1] - '0') * 8 + (oct[2] - '0'));
        i += 3;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

struct Mount {
  std::string root, point;
};

// The mount of a cgroup hierarchy: v2 (`cgroup2`), or the v1 one carrying `controller`.
std::optional<Mount> find_mount(std::string_view mountinfo, bool v2, std::string_view controller) {
  for (auto line : split(mountinfo, '\n')) {
    auto fields = split(line, ' ');
    auto dash = std::find(fields.begin(), fields.end(), "-");
    if (fields.size() < 5 || dash == fields.end() || fields.end() - dash < 4) continue;
    auto fstype = dash[1];
    if (v2 ? fstype != "cgroup2" : fstype != "cgroup") continue;
    if (!v2) {
      auto options = split(dash[3], ',');
      if (std::find(options.begin(), options.end(), controller) == options.end()) continue;
    }
    return Mount{unescape(fields[3]), unescape(fields[4])};
  }
  return std::nullopt;
}

// The group's folders from its own up to the hierarchy's mount point.
std::vector<std::string> group_and_parents(const Mount& m, std::string_view group) {
  std::string rel(group);
  if (m.root != "/") {
    if (rel.compare(0, m.root.size(), m.root) == 0 && (rel.size() == m.root.size() || rel[m.root.size()] == '/'))
      rel.erase(0, m.root.size());
    else
      rel.clear();  // a group outside the mounted part (another namespace): the mount's own
  }
  std::vector<std::string> out;
  for (;;) {
    while (!rel.empty() && rel.back() == '/') rel.pop_back();
    if (rel.find("..") != std::string::npos) rel.clear();
    out.push_back(m.point + rel);
    if (rel.empty()) return out;
    rel.erase(rel.rfind('/') == std::string::npos ? 0 : rel.rfind('/'));
  }
}

void keep_lowest(std::optional<unsigned>& lowest, std::optional<unsigned> limit) {
  if (limit && (!lowest || *limit < *lowest)) lowest = limit;
}

std::optional<std::string> read_whole(const std::string& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

std::optional<unsigned> cgroup_cpu_limit(std::string_view self_cgroup, std::string_view mountinfo,
                                         const ReadFile& read) {
  std::optional<unsigned> lowest;
  for (auto line : split(self_cgroup, '\n')) {
    auto parts = split(line, ':');
    if (parts.size() < 3) continue;
    // The path may itself hold colons: everything after the second one.
    std::string_view group = line.substr(parts[0].size() + parts[1].size() + 2);
    if (parts[0] == "0" && parts[1].empty()) {
      auto m = find_mount(mountinfo, true, {});
      if (!m) continue;
      for (const auto& dir : group_and_parents(*m, group)) {
        auto max = read(dir + "/cpu.max");  // "max 100000" or "QUOTA PERIOD"
        if (!max) continue;
        auto f = split(trim(*max), ' ');
        if (f.size() != 2 || f[0] == "max") continue;
        auto quota = number(f[0]), period = number(f[1]);
        if (quota && period) keep_lowest(lowest, cpus_of(*quota, *period));
      }
      continue;
    }
    auto controllers = split(parts[1], ',');
    if (std::find(controllers.begin(), controllers.end(), "cpu") == controllers.end()) continue;
    auto m = find_mount(mountinfo, false, "cpu");
    if (!m) continue;
    for (const auto& dir : group_and_parents(*m, group)) {
      auto quota = read(dir + "/cpu.cfs_quota_us");  // -1: no quota
      auto period = read(dir + "/cpu.cfs_period_us");
      if (!quota || !period) continue;
      auto q = number(*quota), p = number(*period);
      if (q && p) keep_lowest(lowest, cpus_of(*q, *p));
    }
  }
  return lowest;
}

std::optional<unsigned> affinity_cpu_count() {
  // A set large enough for the kernel's CPU count, grown while the kernel finds it too small.
  for (int n = 1024; n <= (1 << 20); n *= 2) {
    std::unique_ptr<cpu_set_t, void (*)(cpu_set_t*)> set(CPU_ALLOC(n), [](cpu_set_t* s) { CPU_FREE(s); });
    if (!set) return std::nullopt;
    std::size_t size = CPU_ALLOC_SIZE(n);
    CPU_ZERO_S(size, set.get());
    if (::sched_getaffinity(0, size, set.get()) == 0) {
      int count = CPU_COUNT_S(size, set.get());
      return count > 0 ? std::optional<unsigned>(static_cast<unsigned>(count)) : std::nullopt;
    }
    if (errno != EINVAL) return std::nullopt;
  }
  return std::nullopt;
}

unsigned usable_cpu_count() {
  auto affinity = affinity_cpu_count();
  unsigned n = affinity ? *affinity : std::max(1u, std::thread::hardware_concurrency());
  auto cgroup = read_whole("/proc/self/cgroup");
  auto mountinfo = read_whole("/proc/self/mountinfo");
  if (cgroup && mountinfo)
    if (auto limit = cgroup_cpu_limit(*cgroup, *mountinfo, read_whole)) n = std::min(n, *limit);
  return std::max(1u, n);
}

}  // namespace quillon::runtime
