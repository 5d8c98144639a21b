// The values a session summary computes its per-metric statistics from.
#pragma once

#include <cstddef>
#include <optional>
#include <vector>

namespace tqv_core::order {

// The present values of one metric over the samples, in sample order.
std::vector<double> collect_present_samples(const std::vector<std::optional<double>>& values);

// The same, reading the metric of each sample through `metric`, which yields
// an optional double.
template <typename Sample, typename Metric>
std::vector<double> collect_present_samples(const std::vector<Sample>& samples, Metric&& metric) {
  std::vector<double> out;
  for (const auto& sample : samples) {
    if (const std::optional<double> v = metric(sample)) out.push_back(*v);
  }
  return out;
}

// One-based position of the 95th percentile among n ordered values:
// min(ceil(0.95 * n), n) with 0.95 * n in 64-bit floating point.
std::size_t p95_position(std::size_t n);

struct MetricStats {
  double min = 0;
  double max = 0;
  double p95 = 0;
  double avg = 0;
};

// Minimum, maximum and 95th percentile of the values in the total order of
// floats, and their average; none without values.
std::optional<MetricStats> metric_stats(std::vector<double> values);

}  // namespace tqv_core::order
