#pragma once

// The text exposition format of metrics (version 0.0.4): families of samples, each family with its
// HELP and TYPE lines.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internals/metrics/histogram.hpp"

namespace metrics {

using Labels = std::vector<std::pair<std::string_view, std::string>>;

class Exposition {
 public:
  // Starts a family; `type` is "counter", "gauge" or "histogram".
  void Family(std::string_view name, std::string_view type, std::string_view help);
  void Sample(std::string_view name, const Labels& labels, double value);
  // The _bucket, _sum and _count samples of a histogram family named `name`.
  void Histogram(std::string_view name, const Labels& labels, const Histogram::Snapshot& snapshot);

  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

// The content type of the format, for the reply's header.
inline constexpr std::string_view kContentType = "text/plain; version=0.0.4; charset=utf-8";

}  // namespace metrics
