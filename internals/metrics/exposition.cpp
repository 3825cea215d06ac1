/*
 * Appends metrics to one text in the order of the calls. Family must therefore be called before
 * the samples it describes. Histogram breaks a snapshot into plain samples, and Sample writes each
 * as a line of name, labels and value.
 */
#include "internals/metrics/exposition.hpp"

#include <charconv>
#include <cmath>

namespace metrics {
namespace {

// Label values escape backslash, double quote and line feed.
void AppendLabelValue(std::string& out, std::string_view value) {
  for (char c : value) {
    if (c == '\\' || c == '"') out += '\\';
    // A raw line feed would end the sample's line in the middle of the value.
    if (c == '\n') {
      out += "\\n";
      continue;
    }
    out += c;
  }
}

void AppendLabels(std::string& out, const Labels& labels) {
  if (labels.empty()) return;
  out += '{';
  for (std::size_t i = 0; i < labels.size(); ++i) {
    if (i > 0) out += ',';
    out.append(labels[i].first).append("=\"");
    AppendLabelValue(out, labels[i].second);
    out += '"';
  }
  out += '}';
}

// The shortest text that reads back as the same number.
std::string Number(double value) {
  // Handled apart because to_chars would write "inf", which is not the spelling used for the last
  // bucket's bound.
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  char text[64];
  auto [end, error] = std::to_chars(text, text + sizeof text, value);
  return error == std::errc() ? std::string(text, end) : "NaN";
}

}  // namespace

void Exposition::Family(std::string_view name, std::string_view type, std::string_view help) {
  text_.append("# HELP ").append(name).append(" ").append(help).append("\n");
  text_.append("# TYPE ").append(name).append(" ").append(type).append("\n");
}

void Exposition::Sample(std::string_view name, const Labels& labels, double value) {
  text_.append(name);
  AppendLabels(text_, labels);
  text_.append(" ").append(Number(value)).append("\n");
}

void Exposition::Histogram(std::string_view name, const Labels& labels,
                           const Histogram::Snapshot& snapshot) {
  const std::string bucket = std::string(name) + "_bucket";
  for (std::size_t i = 0; i < snapshot.cumulative.size(); ++i) {
    Labels with_bound = labels;
    // There is one more count than there are bounds, and the last goes under +Inf. Bounds {0.1,
    // 0.5} with cumulative counts {2, 3, 4} give le="0.1" 2, le="0.5" 3 and le="+Inf" 4.
    const double bound = i < snapshot.bounds.size() ? snapshot.bounds[i] : INFINITY;
    with_bound.emplace_back("le", Number(bound));
    Sample(bucket, with_bound, static_cast<double>(snapshot.cumulative[i]));
  }
  Sample(std::string(name) + "_sum", labels, snapshot.sum);
  Sample(std::string(name) + "_count", labels, static_cast<double>(snapshot.count));
}

}  // namespace metrics
