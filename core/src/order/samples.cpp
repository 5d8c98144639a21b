/*
 * Gathers the present values of a metric and reduces them to four statistics, sorting a copy of
 * its own.
 */
#include "order/samples.hpp"

#include <cmath>

#include "order/sorts.hpp"

namespace tqv_core::order {

std::vector<double> collect_present_samples(const std::vector<std::optional<double>>& values) {
  return collect_present_samples(values, [](const std::optional<double>& v) { return v; });
}

std::size_t p95_position(std::size_t n) {
  // For n = 10, 9.5 rounds up to position 10; for n = 0 the result is 0.
  const double at = std::ceil(0.95 * static_cast<double>(n));
  const auto pos = static_cast<std::size_t>(at);
  return pos < n ? pos : n;
}

std::optional<MetricStats> metric_stats(std::vector<double> values) {
  // Without this exit, position 0 minus 1 would wrap around in the index below.
  if (values.empty()) return std::nullopt;
  if (values.size() >= 2) sort_f64(values);
  double sum = 0;
  for (const double v : values) sum += v;
  const std::size_t n = values.size();
  return MetricStats{values.front(), values.back(), values[p95_position(n) - 1], sum / static_cast<double>(n)};
}

}  // namespace tqv_core::order
