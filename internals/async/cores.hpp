#pragma once

// How many cores the process may really use: the CPUs its affinity mask allows, and its cgroup's
// CPU quota rounded up, whichever is fewer. A container limited to one CPU on a large host runs
// one event loop and one hashing thread, not one per CPU of the host, which the quota would
// throttle.

#include <optional>
#include <string>
#include <string_view>

namespace async {

// The cores this process may run on, at least one; worked out once, on the first call.
unsigned Cores();

namespace detail {

// cgroup v2's cpu.max ("50000 100000", or "max 100000" for no limit): the quota in cores.
std::optional<double> QuotaFromCpuMax(std::string_view text);
// cgroup v1's cpu.cfs_quota_us and cpu.cfs_period_us (a quota of -1 is no limit): the quota in
// cores.
std::optional<double> QuotaFromCfs(std::string_view quota, std::string_view period);

// The smallest CPU quota, in cores, on the way from this process's cgroup up to the top of its
// hierarchy, read from the files under `root` ("/" on a running system; a directory of sample
// files in tests): /proc/self/cgroup names the cgroup, /proc/self/mountinfo where its hierarchy
// is mounted. The cpu controller of cgroup v1 is used when it is mounted (pure v1, or the hybrid
// layout), cgroup v2 otherwise. Nothing when no quota is set or nothing can be read.
std::optional<double> CgroupQuota(const std::string& root);

// The cores to use given the CPUs the affinity mask allows and the quota: at least one.
unsigned CoresAllowed(unsigned affinity, std::optional<double> quota);

}  // namespace detail
}  // namespace async
