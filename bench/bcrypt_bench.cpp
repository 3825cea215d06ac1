// One cost-10 bcrypt hash: ours (Botan's key schedule) against libxcrypt's crypt_rn.
#include <benchmark/benchmark.h>
#include <crypt.h>

#include <memory>

#include "internals/auth/password.hpp"

namespace {

constexpr int kCost = 10;
constexpr const char* kPassword = "correct horse battery staple";

void Ours(benchmark::State& state) {
  for (auto _ : state) {
    auto hash = auth::HashPassword(kPassword, kCost);
    if (!hash) state.SkipWithError(hash.error().text.c_str());
    benchmark::DoNotOptimize(hash);
  }
}

void OursCompare(benchmark::State& state) {
  auto hash = auth::HashPassword(kPassword, kCost);
  if (!hash) state.SkipWithError(hash.error().text.c_str());
  for (auto _ : state) {
    auto result = auth::ComparePassword(*hash, kPassword);
    benchmark::DoNotOptimize(result);
  }
}

void Libxcrypt(benchmark::State& state) {
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  if (crypt_gensalt_rn("$2b$", kCost, nullptr, 0, setting, sizeof setting) == nullptr) {
    state.SkipWithError("crypt_gensalt_rn failed");
  }
  auto data = std::make_unique<crypt_data>();
  for (auto _ : state) {
    const char* hash = crypt_rn(kPassword, setting, data.get(), sizeof *data);
    benchmark::DoNotOptimize(hash);
  }
}

BENCHMARK(Ours)->Unit(benchmark::kMillisecond);
BENCHMARK(OursCompare)->Unit(benchmark::kMillisecond);
BENCHMARK(Libxcrypt)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
