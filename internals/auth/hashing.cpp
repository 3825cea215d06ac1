#include "internals/auth/hashing.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

namespace auth {
namespace {

std::unique_ptr<HashEngine> engine;

// The cost of the calibration batch: long enough to time (a few milliseconds), short enough for
// start-up.
constexpr int kCalibrationCost = 6;

// CPU seconds of one cost-10 job's share of a full batch of `lanes`, timed on this thread.
double MeasureFullBatch(std::size_t lanes) {
  const detail::Salt salt{};
  const std::string password = "calibration";
  std::vector<detail::LaneInput> inputs(lanes, {password, &salt});
  std::vector<detail::HashBytes> outputs(lanes);
  const double start = ThreadCpuSeconds();
  detail::BcryptLanes(kCalibrationCost, inputs, outputs);
  const double seconds = ThreadCpuSeconds() - start;
  return seconds / static_cast<double>(lanes) * std::ldexp(1.0, 10 - kCalibrationCost);
}

}  // namespace

errors::Result<void> StartHashing(HashEngineOptions options) {
  if (auto checked = detail::SelfTest(); !checked) return checked;
  options.lanes = std::clamp<std::size_t>(options.lanes, 1, detail::kMaxLanes);
  engine = std::make_unique<HashEngine>(options, MeasureFullBatch(options.lanes));
  return {};
}

HashEngine& Hashing() {
  return *engine;
}

}  // namespace auth
