// Moving a damaged file out of the way before it is replaced, so that what
// it held survives for a person to look at.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

namespace tqv_core::fs {

// Renames `path` to "<path>.bad-<unix_secs>" (then "-1", "-2", ... when that
// name is taken; an existing file is never replaced). Returns the new name,
// or the system's error text when the rename is refused.
std::expected<std::filesystem::path, std::string> set_aside(const std::filesystem::path& path,
                                                            std::int64_t unix_secs);
// The same at the current time.
std::expected<std::filesystem::path, std::string> set_aside(const std::filesystem::path& path);

}  // namespace tqv_core::fs
