// Replaces small files so that a reader sees either the old or the complete
// new content, never a half-written file.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tqv_core::fs {

enum class Access {
  Shared,  // file 0666 and folders 0777, both less the umask
  Owner,   // secrets and grants: file 0600, folders 0700
};

// The sibling through which `target` is written: its extension replaced by
// "tmp" and the process id. Never equal to the target itself.
std::filesystem::path temp_path_for(const std::filesystem::path& target);

// Creates the missing parent folders, writes `bytes` into a fresh temporary
// sibling (exclusive creation, never through a symlink), flushes it to disk
// and renames it over `target`. On failure the temporary file is removed, the
// target keeps its previous content and the operating system's error text of
// the failed step is returned.
std::expected<void, std::string> write_atomic(const std::filesystem::path& target,
                                              std::string_view bytes,
                                              Access access = Access::Shared);

// The value pretty-printed with a two-space indent, written as above. A value
// that cannot be serialised (invalid UTF-8 in a string) returns the
// serialiser's error text and touches no file.
std::expected<void, std::string> write_json_atomic(const std::filesystem::path& target,
                                                   const nlohmann::json& value,
                                                   Access access = Access::Shared);

}  // namespace tqv_core::fs
