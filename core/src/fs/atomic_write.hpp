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
  Shared,  // file 0644 and folders 0755 (less the umask): others may only read
  Owner,   // secrets and grants: file 0600, folders 0700
};

// Creates `dir` and its missing ancestors with the modes of `access` (the
// umask may narrow them, never widen them); with Access::Owner an existing
// folder we own is narrowed to 0700 as well.
std::expected<void, std::string> make_folders(const std::filesystem::path& dir, Access access);

// The sibling through which `target` is written: its extension replaced by
// "tmp" and the process id. Never equal to the target itself.
std::filesystem::path temp_path_for(const std::filesystem::path& target);

// Removes the temporary siblings of `target` that writers killed mid-write
// left behind ("<stem>.tmp<pid>", and the create-once writer's
// "<name>.new<pid>-<n>"): those whose process is gone, or that are over an
// hour old. Another running writer's fresh file stays. Failures are ignored.
void remove_stale_temps(const std::filesystem::path& target);

// Creates the missing parent folders, removes stale temporary siblings,
// writes `bytes` into a fresh temporary sibling (exclusive creation, never
// through a symlink), flushes it to disk and renames it over `target`. On
// failure the temporary file is removed, the target keeps its previous
// content and the operating system's error text of the failed step is
// returned.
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
