#pragma once
// How many CPUs this process may use: the CPUs of its affinity mask, capped by a CPU quota
// of its control group (v2 `cpu.max`, v1 `cpu.cfs_quota_us`), as `nproc` counts them. A
// device that pins the agent to some cores, or a container limited to two CPUs, gets that
// many workers, not one per CPU of the machine.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace quillon::runtime {

// At least 1.
unsigned usable_cpu_count();

// The CPUs the affinity mask allows; nullopt when it cannot be read.
std::optional<unsigned> affinity_cpu_count();

// Reads a whole file; nullopt when it cannot be read.
using ReadFile = std::function<std::optional<std::string>(const std::string& path)>;

// The lowest CPU quota set on the process's control group or any group above it, rounded up
// to whole CPUs; nullopt when none is set. `self_cgroup` and `mountinfo` are the texts of
// /proc/self/cgroup and /proc/self/mountinfo; `read` reads the groups' files.
std::optional<unsigned> cgroup_cpu_limit(std::string_view self_cgroup, std::string_view mountinfo,
                                         const ReadFile& read);

}  // namespace quillon::runtime
