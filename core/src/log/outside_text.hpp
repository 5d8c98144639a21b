// Text that came from outside the process (a server's message, a peer's
// name) as it may appear in a log line: short, and on one line.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tqv_core::log {

inline constexpr std::size_t kOutsideTextMax = 200;

// At most `max` bytes of the text, cut at a character boundary and followed
// by "... (N B)" with the full length when cut; control characters become
// '?' so that the text cannot forge further records.
std::string outside_text(std::string_view text, std::size_t max = kOutsideTextMax);

}  // namespace tqv_core::log
