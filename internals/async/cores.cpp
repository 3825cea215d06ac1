#include "internals/async/cores.hpp"

#include <sched.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

namespace async {
namespace {

std::optional<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string_view Trim(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  return text;
}

std::optional<double> Number(std::string_view text) {
  double value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::vector<std::string_view> Split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  for (;;) {
    const std::size_t at = text.find(separator);
    parts.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return parts;
    text.remove_prefix(at + 1);
  }
}

bool Lists(std::string_view list, std::string_view item) {
  const std::vector<std::string_view> items = Split(list, ',');
  return std::ranges::find(items, item) != items.end();
}

// mountinfo writes blanks and backslashes in paths as octal escapes ("\040").
std::string Unescape(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 3 < text.size()) {
      int value = 0;
      auto [end, error] = std::from_chars(text.data() + i + 1, text.data() + i + 4, value, 8);
      if (error == std::errc() && end == text.data() + i + 4) {
        out += static_cast<char>(value);
        i += 3;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

// Where a cgroup hierarchy is mounted: the directory of the hierarchy's root that is visible
// there (`root`, "/" unless only a part of it is, as in a container) and the mount point.
struct Mount {
  std::string root;
  std::string point;
};

// The mount of the cgroup v1 hierarchy holding the cpu controller (`v2` false), or of the cgroup
// v2 hierarchy (`v2` true).
std::optional<Mount> FindMount(std::string_view mountinfo, bool v2) {
  for (std::string_view line : Split(mountinfo, '\n')) {
    const std::vector<std::string_view> fields = Split(line, ' ');
    auto dash = std::ranges::find(fields, "-");
    if (fields.size() < 5 || dash == fields.end() || fields.end() - dash < 4) continue;
    const std::string_view type = dash[1];
    const std::string_view options = dash[3];
    if (v2 ? type != "cgroup2" : (type != "cgroup" || !Lists(options, "cpu"))) continue;
    return Mount{Unescape(fields[3]), Unescape(fields[4])};
  }
  return std::nullopt;
}

// This process's cgroup in the v1 hierarchy with the cpu controller, or in the v2 hierarchy.
std::optional<std::string> FindCgroup(std::string_view cgroups, bool v2) {
  for (std::string_view line : Split(cgroups, '\n')) {
    const std::size_t first = line.find(':');
    const std::size_t second = line.find(':', first + 1);
    if (first == std::string_view::npos || second == std::string_view::npos) continue;
    const std::string_view controllers = line.substr(first + 1, second - first - 1);
    const bool matches =
        v2 ? line.substr(0, first) == "0" && controllers.empty() : Lists(controllers, "cpu");
    if (matches) return std::string(line.substr(second + 1));
  }
  return std::nullopt;
}

// The directory of `cgroup` under the mount. Paths in /proc/self/cgroup are relative to the
// hierarchy's root, which a container may see only a part of: that part is cut off.
std::string CgroupDirectory(const Mount& mount, std::string_view cgroup) {
  if (mount.root != "/" && cgroup.starts_with(mount.root) &&
      (cgroup.size() == mount.root.size() || cgroup[mount.root.size()] == '/')) {
    cgroup.remove_prefix(mount.root.size());
  } else if (mount.root != "/") {
    cgroup = {};  // outside what is mounted: the mounted part is all there is to read
  }
  std::string directory = mount.point;
  if (!cgroup.empty() && cgroup != "/") directory += std::string(cgroup);
  return directory;
}

std::optional<double> QuotaAt(const std::string& directory, bool v2) {
  if (v2) {
    auto max = ReadFile(directory + "/cpu.max");
    return max ? detail::QuotaFromCpuMax(*max) : std::nullopt;
  }
  auto quota = ReadFile(directory + "/cpu.cfs_quota_us");
  auto period = ReadFile(directory + "/cpu.cfs_period_us");
  return quota && period ? detail::QuotaFromCfs(*quota, *period) : std::nullopt;
}

unsigned AffinityCount() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return std::thread::hardware_concurrency();
  return static_cast<unsigned>(CPU_COUNT(&set));
}

}  // namespace

namespace detail {

std::optional<double> QuotaFromCpuMax(std::string_view text) {
  const std::vector<std::string_view> fields = Split(Trim(text), ' ');
  if (fields.size() != 2 || fields[0] == "max") return std::nullopt;
  auto quota = Number(fields[0]);
  auto period = Number(fields[1]);
  if (!quota || !period || *quota <= 0 || *period <= 0) return std::nullopt;
  return *quota / *period;
}

std::optional<double> QuotaFromCfs(std::string_view quota, std::string_view period) {
  auto q = Number(Trim(quota));
  auto p = Number(Trim(period));
  if (!q || !p || *q <= 0 || *p <= 0) return std::nullopt;  // -1: no limit
  return *q / *p;
}

std::optional<double> CgroupQuota(const std::string& root) {
  const std::string base = root == "/" ? "" : root;
  auto cgroups = ReadFile(base + "/proc/self/cgroup");
  auto mountinfo = ReadFile(base + "/proc/self/mountinfo");
  if (!cgroups || !mountinfo) return std::nullopt;
  // The cpu controller is on v1 when a v1 hierarchy holds it (the hybrid layout mounts v2 beside
  // it, without the controller); otherwise it is on v2.
  for (bool v2 : {false, true}) {
    auto mount = FindMount(*mountinfo, v2);
    auto cgroup = FindCgroup(*cgroups, v2);
    if (!mount || !cgroup) continue;
    std::optional<double> smallest;
    std::string directory = CgroupDirectory(*mount, *cgroup);
    for (;;) {
      if (auto quota = QuotaAt(base + directory, v2)) {
        smallest = std::min(smallest.value_or(*quota), *quota);
      }
      if (directory.size() <= mount->point.size()) break;
      directory.resize(directory.rfind('/'));
    }
    return smallest;
  }
  return std::nullopt;
}

unsigned CoresAllowed(unsigned affinity, std::optional<double> quota) {
  unsigned cores = std::max(1u, affinity);
  if (quota) cores = std::min(cores, static_cast<unsigned>(std::max(1.0, std::ceil(*quota))));
  return cores;
}

}  // namespace detail

unsigned Cores() {
  static const unsigned cores = detail::CoresAllowed(AffinityCount(), detail::CgroupQuota("/"));
  return cores;
}

}  // namespace async
