/*
 * Turns the TQV_UPDATE_EVERY setting into the pause of the update loop: strict digit parsing
 * first, then the default or the minimum, then a cap that fits the signed duration.
 */
#include "updater/interval.hpp"

#include <cstdlib>
#include <limits>

namespace farlin_remote_lib::updater {

namespace {

std::optional<std::uint64_t> parse_u64(std::string_view v) {
  if (!v.empty() && v.front() == '+') v.remove_prefix(1);
  if (v.empty()) return std::nullopt;
  std::uint64_t n = 0;
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  for (char c : v) {
    if (c < '0' || c > '9') return std::nullopt;
    auto d = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so n never wraps. With n at 1844674407370955161 a final digit 5
    // still fits the 64-bit maximum, while 6 is refused.
    if (n > (kMax - d) / 10) return std::nullopt;
    n = n * 10 + d;
  }
  return n;
}

}  // namespace

std::uint64_t interval_secs(std::optional<std::string_view> value) {
  if (!value) return kDefaultIntervalSecs;
  auto n = parse_u64(*value);
  if (!n) return kDefaultIntervalSecs;
  // "3" is raised to 10, but a number too large for 64 bits failed to parse above and gives 900.
  return *n < kMinIntervalSecs ? kMinIntervalSecs : *n;
}

std::chrono::seconds update_interval() {
  const char* v = std::getenv("TQV_UPDATE_EVERY");
  auto secs = interval_secs(v ? std::optional<std::string_view>(v) : std::nullopt);
  // std::chrono::seconds holds a signed count; larger values mean "never".
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::chrono::seconds::rep>::max());
  return std::chrono::seconds(static_cast<std::chrono::seconds::rep>(secs > kMax ? kMax : secs));
}

}  // namespace farlin_remote_lib::updater
