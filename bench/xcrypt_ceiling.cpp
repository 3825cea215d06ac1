// Cost-10 bcrypt hashes per second with libxcrypt on every core at once: the most that any
// correct login or registration path can reach on this machine.
//
//   xcrypt_ceiling [SECONDS]   (default 3)
//
// Prints "<hashes per second, summed over all threads> <CPU ms per hash>"; the second figure does
// not depend on how much of a shared machine the threads got.
#include <crypt.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

#include "internals/errors/error.hpp"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kCost = 10;
constexpr const char* kPassword = "correct horse battery staple";

struct Tally {
  long hashes = 0;
  double rate = 0;         // hashes per second of wall-clock time
  double cpu_seconds = 0;  // this thread's CPU time
};

double ThreadCpuSeconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
}

// Hashes until `deadline`; the rate is taken over this thread's own time, so a hash finishing
// after the deadline is still counted against the time it took.
errors::Result<Tally> HashUntil(Clock::time_point deadline) {
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  if (crypt_gensalt_rn("$2b$", kCost, nullptr, 0, setting, sizeof setting) == nullptr) {
    return errors::Fail("crypt_gensalt_rn failed");
  }
  auto data = std::make_unique<crypt_data>();
  const auto start = Clock::now();
  const double cpu_start = ThreadCpuSeconds();
  Tally tally;
  do {
    const char* hash = crypt_rn(kPassword, setting, data.get(), sizeof *data);
    if (hash == nullptr || hash[0] == '*') return errors::Fail("crypt_rn failed");
    ++tally.hashes;
  } while (Clock::now() < deadline);
  tally.rate = tally.hashes / std::chrono::duration<double>(Clock::now() - start).count();
  tally.cpu_seconds = ThreadCpuSeconds() - cpu_start;
  return tally;
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 3.0;
  if (seconds <= 0) {
    std::fprintf(stderr, "usage: %s [SECONDS]\n", argv[0]);
    return 2;
  }
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                           std::chrono::duration<double>(seconds));

  std::vector<errors::Result<Tally>> tallies(cores);
  std::vector<std::thread> threads;
  for (unsigned i = 0; i < cores; ++i) {
    threads.emplace_back([&tallies, i, deadline] { tallies[i] = HashUntil(deadline); });
  }
  for (auto& thread : threads) thread.join();

  Tally total;
  for (const auto& tally : tallies) {
    if (!tally) {
      std::fprintf(stderr, "xcrypt_ceiling: %s\n", tally.error().text.c_str());
      return 1;
    }
    total.hashes += tally->hashes;
    total.rate += tally->rate;
    total.cpu_seconds += tally->cpu_seconds;
  }
  std::printf("%.2f %.2f\n", total.rate, 1000 * total.cpu_seconds / double(total.hashes));
  return 0;
}
