// The check of every relative path a viewer offers before anything is made
// on the host.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace tqv_core::order {

inline constexpr std::size_t kMaxOfferedPathBytes = 4096;

// The path made of the "/"-separated parts, or none when the text is empty,
// longer than 4096 bytes, holds a backslash, NUL or colon, has an empty, "."
// or ".." part, or would be anything but plain names under the offer folder.
std::optional<std::filesystem::path> safe_relative_path(std::string_view offered);

}  // namespace tqv_core::order
