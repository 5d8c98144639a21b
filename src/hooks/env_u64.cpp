/*
 * Turns the text of an environment variable into an unsigned 64-bit number, or none if it is not a
 * plain number.
 */
#include "hooks/env_u64.hpp"

#include <cstdlib>

namespace farlin_remote_lib::hooks {

std::optional<std::uint64_t> parse_u64(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : text) {
    // Any byte outside the digits, non-UTF-8 ones included, spoils the value.
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    // Checked before multiplying: with v = 1844674407370955161, digit 5 still fits and gives
    // UINT64_MAX, while digit 6 is rejected.
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

std::optional<std::uint64_t> env_u64(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return parse_u64(v);
}

}  // namespace farlin_remote_lib::hooks
