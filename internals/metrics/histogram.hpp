#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace metrics {

// Observations counted into fixed buckets, safe to add to from any thread.
class Histogram {
 public:
  // `bounds`: the buckets' upper bounds in ascending order; +Inf is added.
  explicit Histogram(std::vector<double> bounds);

  void Observe(double value);

  struct Snapshot {
    std::vector<double> bounds;
    std::vector<std::uint64_t> cumulative;  // per bound, then +Inf
    double sum = 0;
    std::uint64_t count = 0;
  };
  Snapshot Read() const;

 private:
  std::vector<double> bounds_;
  std::unique_ptr<std::atomic<std::uint64_t>[]> buckets_;  // one more than bounds_: +Inf
  std::atomic<std::uint64_t> sum_micros_{0};
};

}  // namespace metrics
