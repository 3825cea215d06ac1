#pragma once

// The process as the kernel sees it, under the names Prometheus's own client libraries use
// (process_cpu_seconds_total, process_resident_memory_bytes, ...), and the build the process runs.

#include <optional>
#include <string>
#include <string_view>

namespace metrics {

struct ProcessReadings {
  double cpu_seconds = 0;  // user and system time
  double resident_bytes = 0;
  double virtual_bytes = 0;
  double open_fds = 0;
  double max_fds = 0;             // the soft limit on open descriptors
  double start_time_seconds = 0;  // since the Unix epoch
};

// The fields of /proc/<pid>/stat that the readings use, with the clock ticks per second and the
// page size that turn them into seconds and bytes.
struct StatFields {
  double cpu_seconds = 0;
  double start_seconds_since_boot = 0;
  double virtual_bytes = 0;
  double resident_bytes = 0;
};
std::optional<StatFields> ParseStat(std::string_view stat, long ticks_per_second, long page_size);
// This process now; nothing when /proc cannot be read.
std::optional<ProcessReadings> ReadProcess();

// The process_* families, in the text exposition format.
std::string RenderProcess(const ProcessReadings& readings);
// authsvc_build_info{version,revision} 1.
std::string RenderBuildInfo(std::string_view version, std::string_view revision);

}  // namespace metrics
