// Numeric test variables: one or more decimal digits, optionally after one
// "+", fitting in 64 bits, in a UTF-8 value. Anything else (empty, a lone
// "+", a sign "-", blanks, other characters, overflow) counts as absent.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace farlin_remote_lib::hooks {

std::optional<std::uint64_t> parse_u64(std::string_view text);
std::optional<std::uint64_t> env_u64(const char* name);

}  // namespace farlin_remote_lib::hooks
