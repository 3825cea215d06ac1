/*
 * Reads the process's own state from /proc and system calls, and renders it and the build's labels
 * as metrics text. ReadProcess passes /proc/self/stat to ParseStat, then adds the descriptor
 * count, the descriptor limit and the boot time. ParseStat gets the tick rate and page size as
 * arguments, so its result depends on its input alone. A stat line that is missing or malformed
 * yields no readings at all rather than partial ones.
 */
#include "internals/metrics/process.hpp"

#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <charconv>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "internals/metrics/exposition.hpp"

namespace metrics {
namespace {

// Fields of /proc/<pid>/stat, counted from 1 as proc(5) counts them.
constexpr std::size_t kUserTime = 14;
constexpr std::size_t kSystemTime = 15;
constexpr std::size_t kStartTime = 22;
constexpr std::size_t kVirtualSize = 23;
constexpr std::size_t kResidentPages = 24;
// The first field after the command name, which is in parentheses and may hold blanks.
constexpr std::size_t kState = 3;

// The whole text must be a number: "12" gives 12, while "12x" and an empty text give nothing.
std::optional<double> Number(std::string_view text) {
  double value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// A file that cannot be opened gives an empty text, which ParseStat then rejects because it has no
// closing parenthesis.
std::string ReadText(const char* path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// When the system booted, in seconds since the epoch: from the clocks rather than /proc/stat,
// which a unit with ProcSubset=pid does not show.
double BootTime() {
  timespec now{}, since_boot{};
  clock_gettime(CLOCK_REALTIME, &now);
  // This clock also counts time spent suspended, so the difference stays the time of boot after a
  // suspend.
  clock_gettime(CLOCK_BOOTTIME, &since_boot);
  auto seconds = [](const timespec& t) { return static_cast<double>(t.tv_sec) + t.tv_nsec / 1e9; };
  return seconds(now) - seconds(since_boot);
}

double OpenDescriptors() {
  std::error_code error;
  double count = 0;
  // With the error_code forms a failure does not throw: a directory that cannot be opened counts
  // as 0, and a failed step ends the loop.
  for (std::filesystem::directory_iterator entry("/proc/self/fd", error), end;
       !error && entry != end; entry.increment(error)) {
    ++count;
  }
  // The directory's own descriptor, open while it is listed, is not counted.
  return count > 0 ? count - 1 : 0;
}

}  // namespace

std::optional<StatFields> ParseStat(std::string_view stat, long ticks_per_second, long page_size) {
  // The last parenthesis ends the command name, since the name may hold one itself: in "7 (a) b) S
  // 1" the fields start at S.
  const std::size_t command_end = stat.rfind(')');
  // sysconf returns -1 when it fails, and a rate of zero could not be divided by.
  if (command_end == std::string_view::npos || ticks_per_second <= 0) return std::nullopt;
  std::vector<std::string_view> fields;
  std::string_view rest = stat.substr(command_end + 1);
  while (!rest.empty()) {
    const std::size_t start = rest.find_first_not_of(" \n");
    // Only separators are left, such as the line feed that ends the stat line.
    if (start == std::string_view::npos) break;
    rest.remove_prefix(start);
    const std::size_t end = rest.find_first_of(" \n");
    fields.push_back(rest.substr(0, end));
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end);
  }
  auto field = [&](std::size_t number) -> std::optional<double> {
    // The list starts at field 3, so the user time, field 14, is at index 11. A number below
    // kState would wrap around.
    const std::size_t index = number - kState;
    return index < fields.size() ? Number(fields[index]) : std::nullopt;
  };
  auto user = field(kUserTime), system = field(kSystemTime), start = field(kStartTime);
  auto virtual_size = field(kVirtualSize), resident = field(kResidentPages);
  if (!user || !system || !start || !virtual_size || !resident) return std::nullopt;
  const auto ticks = static_cast<double>(ticks_per_second);
  // At 100 ticks per second, 250 user and 50 system ticks make 3 seconds; 1000 resident pages of
  // 4096 bytes make 4096000 bytes. The virtual size is in bytes already.
  return StatFields{.cpu_seconds = (*user + *system) / ticks,
                    .start_seconds_since_boot = *start / ticks,
                    .virtual_bytes = *virtual_size,
                    .resident_bytes = *resident * static_cast<double>(page_size)};
}

std::optional<ProcessReadings> ReadProcess() {
  auto stat = ParseStat(ReadText("/proc/self/stat"), sysconf(_SC_CLK_TCK), sysconf(_SC_PAGESIZE));
  if (!stat) return std::nullopt;
  rlimit limit{};
  // Zero stands both for a limit that could not be read and for no limit.
  const double max_fds = getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY
                             ? static_cast<double>(limit.rlim_cur)
                             : 0;
  // The kernel gives the start relative to boot: a boot at 1700000000 and a start 500 seconds
  // later make 1700000500.
  return ProcessReadings{.cpu_seconds = stat->cpu_seconds,
                         .resident_bytes = stat->resident_bytes,
                         .virtual_bytes = stat->virtual_bytes,
                         .open_fds = OpenDescriptors(),
                         .max_fds = max_fds,
                         .start_time_seconds = BootTime() + stat->start_seconds_since_boot};
}

// Each name is written twice, for the family and for its sample, and the two must stay equal for
// the HELP and TYPE lines to apply.
std::string RenderProcess(const ProcessReadings& readings) {
  Exposition out;
  out.Family("process_cpu_seconds_total", "counter",
             "CPU time the process has used, user and system together, in seconds.");
  out.Sample("process_cpu_seconds_total", {}, readings.cpu_seconds);
  out.Family("process_resident_memory_bytes", "gauge",
             "Memory of the process held in RAM, in bytes.");
  out.Sample("process_resident_memory_bytes", {}, readings.resident_bytes);
  out.Family("process_virtual_memory_bytes", "gauge",
             "Address space the process has mapped, in bytes.");
  out.Sample("process_virtual_memory_bytes", {}, readings.virtual_bytes);
  out.Family("process_open_fds", "gauge", "Descriptors the process has open.");
  out.Sample("process_open_fds", {}, readings.open_fds);
  out.Family("process_max_fds", "gauge", "The process's soft limit on open descriptors.");
  out.Sample("process_max_fds", {}, readings.max_fds);
  out.Family("process_start_time_seconds", "gauge",
             "When the process started, in seconds since the Unix epoch.");
  out.Sample("process_start_time_seconds", {}, readings.start_time_seconds);
  return out.text();
}

std::string RenderBuildInfo(std::string_view version, std::string_view revision) {
  Exposition out;
  out.Family("authsvc_build_info", "gauge",
             "Always 1; the labels name the version and the git revision of the build.");
  out.Sample("authsvc_build_info",
             {{"version", std::string(version)}, {"revision", std::string(revision)}}, 1);
  return out.text();
}

}  // namespace metrics
