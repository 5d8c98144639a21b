// The two comparisons the core's orders are built on: text by its bytes and
// 64-bit floats by the IEEE 754 total order.
#pragma once

#include <bit>
#include <cstdint>
#include <string_view>

namespace tqv_core::order {

// The float's bits as a signed integer with the 63 low bits inverted when the
// sign is set; comparing these keys is the totalOrder predicate:
// -NaN < -inf < negatives < -0.0 < +0.0 < positives < +inf < +NaN.
constexpr int64_t total_order_key(double value) {
  const auto bits = std::bit_cast<int64_t>(value);
  return bits ^ static_cast<int64_t>(static_cast<uint64_t>(bits >> 63) >> 1);
}

constexpr bool total_order_less(double a, double b) { return total_order_key(a) < total_order_key(b); }

// Unsigned byte comparison, shorter prefix first; no case folding or locale.
constexpr bool bytes_less(std::string_view a, std::string_view b) {
  const auto n = a.size() < b.size() ? a.size() : b.size();
  for (std::size_t i = 0; i < n; ++i) {
    const auto x = static_cast<unsigned char>(a[i]);
    const auto y = static_cast<unsigned char>(b[i]);
    if (x != y) return x < y;
  }
  return a.size() < b.size();
}

}  // namespace tqv_core::order
