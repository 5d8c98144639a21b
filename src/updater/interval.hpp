// The pause of the periodic update loop between the end of one cycle and the
// start of the next.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

namespace farlin_remote_lib::updater {

inline constexpr std::uint64_t kDefaultIntervalSecs = 900;
inline constexpr std::uint64_t kMinIntervalSecs = 10;

// TQV_UPDATE_EVERY read afresh: an optional "+" and ASCII digits (u64) give
// that many seconds, at least 10; anything else, or unset, gives 900.
std::chrono::seconds update_interval();
// The same rule for a given value (none: unset).
std::uint64_t interval_secs(std::optional<std::string_view> value);

}  // namespace farlin_remote_lib::updater
