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

// The cost of the calibration batch: long enough to time (a few milliseconds), short enough for
// start-up.
constexpr int kCalibrationCost = 6;

// Seconds of one cost-10 job's share of a full batch of `lanes`, timed on this thread.
double MeasureFullBatch(std::size_t lanes) {
  const detail::Salt salt{};
  const std::string password = "calibration";
  std::vector<detail::LaneInput> inputs(lanes, {password, &salt});
  std::vector<detail::HashBytes> outputs(lanes);
  const auto start = std::chrono::steady_clock::now();
  detail::BcryptLanes(kCalibrationCost, inputs, outputs);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return seconds / static_cast<double>(lanes) * std::ldexp(1.0, 10 - kCalibrationCost);
}

}  // namespace

errors::Result<std::unique_ptr<HashEngine>> StartHashing(HashEngineOptions options) {
  if (auto checked = detail::SelfTest(); !checked) return std::unexpected(checked.error());
  options.max_lanes = std::clamp<std::size_t>(options.max_lanes, 1, detail::kMaxLanes);
  return std::make_unique<HashEngine>(options, MeasureFullBatch(options.max_lanes));
}

}  // namespace auth
