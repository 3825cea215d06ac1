// Cost-10 bcrypt: our interleaved core at 1 to kMaxLanes lanes, libxcrypt's crypt_rn, and the
// service's HashPassword/ComparePassword, in one process.
//
// Each benchmark's ms_per_hash counter is CPU milliseconds per hash: a lanes benchmark's
// iteration is one call hashing `lanes` passwords, so its CPU time is divided by the lane count.
// CPU time rather than wall time, since the machine is shared.
//
//   bcrypt_bench [Google Benchmark flags]
#include <benchmark/benchmark.h>
#include <crypt.h>
#include <time.h>

#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internals/auth/eksblowfish.hpp"
#include "internals/auth/password_here.hpp"

namespace {

constexpr int kCost = 10;
constexpr const char* kPassword = "correct horse battery staple";

double ThreadCpuMs() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return 1000 * double(now.tv_sec) + double(now.tv_nsec) / 1e6;
}

// Runs `body` for every iteration and sets ms_per_hash: this thread's CPU time per hash when
// each iteration computes `hashes` hashes.
template <class Body>
void MeasurePerHash(benchmark::State& state, std::size_t hashes, Body body) {
  const double start = ThreadCpuMs();
  for (auto _ : state) body();
  const double per_hash = (ThreadCpuMs() - start) / double(state.iterations() * hashes);
  state.counters["ms_per_hash"] = per_hash;
}

void Ours(benchmark::State& state) {
  MeasurePerHash(state, 1, [&] {
    auto hash = auth::detail::HashPasswordHere(kPassword, kCost);
    if (!hash) state.SkipWithError(hash.error().text.c_str());
    benchmark::DoNotOptimize(hash);
  });
}

void OursCompare(benchmark::State& state) {
  auto hash = auth::detail::HashPasswordHere(kPassword, kCost);
  if (!hash) state.SkipWithError(hash.error().text.c_str());
  MeasurePerHash(state, 1, [&] {
    auto result = auth::detail::ComparePasswordHere(*hash, kPassword);
    benchmark::DoNotOptimize(result);
  });
}

void Libxcrypt(benchmark::State& state) {
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  if (crypt_gensalt_rn("$2b$", kCost, nullptr, 0, setting, sizeof setting) == nullptr) {
    state.SkipWithError("crypt_gensalt_rn failed");
  }
  auto data = std::make_unique<crypt_data>();
  MeasurePerHash(state, 1, [&] {
    const char* hash = crypt_rn(kPassword, setting, data.get(), sizeof *data);
    benchmark::DoNotOptimize(hash);
  });
}

// state.range(0) lanes, each with a password and salt of its own, in one call.
void Lanes(benchmark::State& state) {
  const auto lanes = static_cast<std::size_t>(state.range(0));
  std::vector<std::string> passwords;
  std::vector<auth::detail::Salt> salts(lanes);
  for (std::size_t i = 0; i < lanes; ++i) {
    passwords.push_back(kPassword + std::to_string(i));
    for (std::size_t k = 0; k < salts[i].size(); ++k)
      salts[i][k] = static_cast<std::uint8_t>(31 * i + k);
  }
  std::vector<auth::detail::LaneInput> inputs;
  for (std::size_t i = 0; i < lanes; ++i) inputs.push_back({passwords[i], &salts[i]});
  std::vector<auth::detail::HashBytes> outputs(lanes);
  MeasurePerHash(state, lanes, [&] {
    auth::detail::BcryptLanes(kCost, inputs, outputs);
    benchmark::DoNotOptimize(outputs.data());
    benchmark::ClobberMemory();
  });
}

BENCHMARK(Ours)->Unit(benchmark::kMillisecond);
BENCHMARK(OursCompare)->Unit(benchmark::kMillisecond);
BENCHMARK(Libxcrypt)->Unit(benchmark::kMillisecond);
BENCHMARK(Lanes)
    ->DenseRange(1, auth::detail::kMaxLanes)
    ->ArgName("lanes")
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
