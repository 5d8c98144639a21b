// identity.json: the part of the settings that identifies the device (its
// id, its key and the unattended-access password hash). It lies in the
// product's local folder, apart from config.json, and its values win over
// those of config.json when both are read.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "identity/settings_file.hpp"

namespace farlin_remote_lib::identity {

inline constexpr std::string_view kIdentityFileName = "identity.json";
inline constexpr std::string_view kLogTarget = "farlin_remote_lib::identity";

struct Identity {
  std::optional<std::string> device_id;
  std::string device_key;
  std::optional<std::string> unattended_password_hash;
  // Legacy plain password: read from old files, never written.
  std::optional<std::string> unattended_password;

  bool operator==(const Identity&) const = default;
};

// Where identity.json lies for this data directory: in it when TQV_DATA_DIR
// is present (any value); else in the product's folder of the local data
// folder; in the data directory again when that folder is unknown.
std::filesystem::path identity_path(const std::filesystem::path& data_dir);

// The file under the reading rules: Damaged when it cannot be read, is not
// one JSON value followed by white space, has a value of the wrong type, a
// repeated key, no device_key, or a device_key that is not 64 hex digits.
FileRead<Identity> read_identity_file(const std::filesystem::path& path);
// The same as a value: none for a missing or damaged file.
std::optional<Identity> read_identity(const std::filesystem::path& path);
// The text alone (exposed for the tests of the reading rules).
std::optional<Identity> parse_identity(std::string_view text);

// The written form: device_id (null when none), device_key and, only when
// present, unattended_password_hash; two-space indent, no final newline.
std::string identity_text(const Identity& identity);

}  // namespace farlin_remote_lib::identity
