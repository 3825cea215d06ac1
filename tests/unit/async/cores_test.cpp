// The cores the process may use: the quota read from each cgroup layout, given as sample files of
// /proc and /sys in a directory of the test's own.
#include "internals/async/cores.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>

namespace {

namespace fs = std::filesystem;
using async::detail::CgroupQuota;

struct Layout {
  const char* name;
  std::map<std::string, std::string> files;  // path under the root: content
  std::optional<double> quota;
};

void PrintTo(const Layout& layout, std::ostream* os) {
  *os << layout.name;
}

// mountinfo lines as the kernel writes them.
std::string V2Mount(const std::string& root = "/") {
  return "30 22 0:26 " + root + " /sys/fs/cgroup rw,nosuid - cgroup2 cgroup2 rw,nsdelegate\n";
}
std::string V1CpuMount(const std::string& root, const std::string& point) {
  return "32 31 0:29 " + root + " " + point + " rw,relatime - cgroup cgroup rw,cpu,cpuacct\n";
}
const std::string kOtherMounts =
    "22 1 8:1 / / rw,relatime - ext4 /dev/vda rw\n"
    "31 22 0:28 / /sys/fs/cgroup rw,relatime - tmpfs tmpfs rw,mode=755\n";

class CgroupLayouts : public ::testing::TestWithParam<Layout> {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "cores-test-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    for (const auto& [path, content] : GetParam().files) {
      fs::create_directories(fs::path(root_ + path).parent_path());
      std::ofstream(root_ + path) << content;
    }
  }
  void TearDown() override { fs::remove_all(root_); }

  std::string root_;
};

TEST_P(CgroupLayouts, GiveTheSmallestQuotaUpTheTree) {
  EXPECT_EQ(CgroupQuota(root_), GetParam().quota);
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, CgroupLayouts,
    ::testing::Values(
        // cgroup v2, as systemd runs a service with CPUQuota=150%.
        Layout{"V2QuotaOnTheService",
               {{"/proc/self/cgroup", "0::/system.slice/authsvc.service\n"},
                {"/proc/self/mountinfo", kOtherMounts + V2Mount()},
                {"/sys/fs/cgroup/system.slice/authsvc.service/cpu.max", "150000 100000\n"},
                {"/sys/fs/cgroup/system.slice/cpu.max", "max 100000\n"}},
               1.5},
        // A smaller quota on a parent holds for everything below it.
        Layout{"V2SmallerQuotaOnAParent",
               {{"/proc/self/cgroup", "0::/kubepods/pod1/box\n"},
                {"/proc/self/mountinfo", kOtherMounts + V2Mount()},
                {"/sys/fs/cgroup/kubepods/pod1/box/cpu.max", "400000 100000\n"},
                {"/sys/fs/cgroup/kubepods/pod1/cpu.max", "50000 100000\n"},
                {"/sys/fs/cgroup/kubepods/cpu.max", "max 100000\n"}},
               0.5},
        // A container with its own cgroup namespace sees its cgroup as the root.
        Layout{"V2ContainerNamespace",
               {{"/proc/self/cgroup", "0::/\n"},
                {"/proc/self/mountinfo", kOtherMounts + V2Mount()},
                {"/sys/fs/cgroup/cpu.max", "100000 100000\n"}},
               1.0},
        Layout{"V2NoQuota",
               {{"/proc/self/cgroup", "0::/user.slice\n"},
                {"/proc/self/mountinfo", kOtherMounts + V2Mount()},
                {"/sys/fs/cgroup/user.slice/cpu.max", "max 100000\n"}},
               std::nullopt},
        // cgroup v1 in a container: /proc/self/cgroup shows the host's path, of which the container
        // sees only its own part, mounted at the mount point.
        Layout{"V1ContainerWithHostPaths",
               {{"/proc/self/cgroup",
                 "5:memory:/docker/0123abcd\n4:cpu,cpuacct:/docker/0123abcd\n3:cpuset:/docker/"
                 "0123abcd\n"},
                {"/proc/self/mountinfo",
                 kOtherMounts + V1CpuMount("/docker/0123abcd", "/sys/fs/cgroup/cpu,cpuacct")},
                {"/sys/fs/cgroup/cpu,cpuacct/cpu.cfs_quota_us", "200000\n"},
                {"/sys/fs/cgroup/cpu,cpuacct/cpu.cfs_period_us", "100000\n"}},
               2.0},
        // The hybrid layout: the cpu controller on v1, cgroup v2 mounted beside it without it.
        Layout{"HybridCpuOnV1",
               {{"/proc/self/cgroup",
                 "4:memory:/user.slice\n1:cpu,cpuacct:/user.slice/job\n0::/user.slice/job\n"},
                {"/proc/self/mountinfo",
                 kOtherMounts + V1CpuMount("/", "/sys/fs/cgroup/cpu,cpuacct") +
                     "41 31 0:38 / /sys/fs/cgroup/unified rw,relatime - cgroup2 cgroup2 rw\n"},
                {"/sys/fs/cgroup/cpu,cpuacct/user.slice/job/cpu.cfs_quota_us", "-1\n"},
                {"/sys/fs/cgroup/cpu,cpuacct/user.slice/job/cpu.cfs_period_us", "100000\n"},
                {"/sys/fs/cgroup/cpu,cpuacct/user.slice/cpu.cfs_quota_us", "250000\n"},
                {"/sys/fs/cgroup/cpu,cpuacct/user.slice/cpu.cfs_period_us", "100000\n"},
                {"/sys/fs/cgroup/unified/user.slice/job/cgroup.procs", ""}},
               2.5},
        // Paths with blanks are escaped in mountinfo.
        Layout{"EscapedMountPoint",
               {{"/proc/self/cgroup", "0::/a\n"},
                {"/proc/self/mountinfo",
                 "30 22 0:26 / /sys/fs/cgroup\\040x rw - cgroup2 cgroup2 rw\n"},
                {"/sys/fs/cgroup x/a/cpu.max", "300000 100000\n"}},
               3.0},
        Layout{"NothingReadable", {}, std::nullopt}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(Quota, ReadsEachFileFormat) {
  using async::detail::QuotaFromCfs;
  using async::detail::QuotaFromCpuMax;
  EXPECT_EQ(QuotaFromCpuMax("50000 100000\n"), 0.5);
  EXPECT_EQ(QuotaFromCpuMax("max 100000\n"), std::nullopt);
  EXPECT_EQ(QuotaFromCpuMax("garbage"), std::nullopt);
  EXPECT_EQ(QuotaFromCpuMax("0 100000"), std::nullopt);
  EXPECT_EQ(QuotaFromCfs("300000\n", "100000\n"), 3.0);
  EXPECT_EQ(QuotaFromCfs("-1\n", "100000\n"), std::nullopt);
  EXPECT_EQ(QuotaFromCfs("", "100000"), std::nullopt);
}

TEST(Quota, RoundsUpAndNeverExceedsTheAffinityMask) {
  using async::detail::CoresAllowed;
  EXPECT_EQ(CoresAllowed(64, 1.0), 1u);
  EXPECT_EQ(CoresAllowed(64, 1.5), 2u);
  EXPECT_EQ(CoresAllowed(64, 0.2), 1u);
  EXPECT_EQ(CoresAllowed(2, 8.0), 2u);
  EXPECT_EQ(CoresAllowed(4, std::nullopt), 4u);
  EXPECT_EQ(CoresAllowed(0, std::nullopt), 1u);
}

}  // namespace
