/*
 * One-shot process settings whose failures go unreported: a refused change leaves the previous
 * value in force.
 */
#include "internals/process/process.hpp"

#include <malloc.h>
#include <sys/prctl.h>
#include <sys/resource.h>

namespace process {

void ForbidDumps() {
  prctl(PR_SET_DUMPABLE, 0);
}

void RaiseOpenFileLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
}

void ConfigureAllocator() {
  constexpr int kDirectAllocation = 128 * 1024;
  // Setting the threshold explicitly, whatever its value, stops glibc from adjusting it by itself.
  mallopt(M_MMAP_THRESHOLD, kDirectAllocation);
}

}  // namespace process
