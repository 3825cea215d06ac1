/*
 * Counts an observation only in the one bucket it falls into and leaves the adding up to Read, so
 * that recording costs two atomic additions.
 */
#include "internals/metrics/histogram.hpp"

#include <algorithm>
#include <cmath>

namespace metrics {

Histogram::Histogram(std::vector<double> bounds)
    : bounds_(std::move(bounds)),
      buckets_(std::make_unique<std::atomic<std::uint64_t>[]>(bounds_.size() + 1)) {}

void Histogram::Observe(double value) {
  // Finds the first bound not below the value: with bounds {0.1, 0.5}, 0.1 goes to bucket 0, 0.3
  // to bucket 1 and 0.7 to bucket 2, the +Inf one.
  const auto bucket = std::lower_bound(bounds_.begin(), bounds_.end(), value) - bounds_.begin();
  buckets_[static_cast<std::size_t>(bucket)].fetch_add(1, std::memory_order_relaxed);
  // The sum is kept in whole microseconds: an atomic integer needs no lock.
  sum_micros_.fetch_add(static_cast<std::uint64_t>(std::llround(std::max(value, 0.0) * 1e6)),
                        std::memory_order_relaxed);
}

Histogram::Snapshot Histogram::Read() const {
  Snapshot out{bounds_, {}, 0, 0};
  std::uint64_t running = 0;
  for (std::size_t i = 0; i <= bounds_.size(); ++i) {
    running += buckets_[i].load(std::memory_order_relaxed);
    out.cumulative.push_back(running);
  }
  // Taken from the buckets, so it equals the +Inf entry even while other threads add.
  out.count = running;
  out.sum = static_cast<double>(sum_micros_.load(std::memory_order_relaxed)) / 1e6;
  return out;
}

}  // namespace metrics
