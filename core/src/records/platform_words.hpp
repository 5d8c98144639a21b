// The words by which the core names the system it runs on, in the register
// message and in the log's start line. Kept together so that a port sets
// them in one place.
#pragma once

#include <string_view>

namespace tqv_core::platform_words {

inline constexpr std::string_view kOsName = "windows";
inline constexpr std::string_view kArch = "x86_64";

}  // namespace tqv_core::platform_words
