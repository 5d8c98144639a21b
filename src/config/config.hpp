// config.json: the application's settings. Loaded once at start (merged
// with identity.json, migrated, saved again); afterwards the one record lives
// in the application state under its lock and is saved after each change.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "app/build_settings.hpp"
#include "identity/settings_file.hpp"

namespace farlin_remote_lib::config {

inline constexpr std::string_view kConfigFileName = "config.json";
inline constexpr std::string_view kDefaultDeviceName = "Farlin Remote";

// Hashes a legacy plain password into the stored form; none on failure.
using PasswordHasher = std::function<std::optional<std::string>(std::string_view)>;

struct FileSeams {
  PasswordHasher hash_password;        // none: the unattended-access hash
  identity::SetAsideFn set_aside;      // none: fs::set_aside at the current time
};

struct Config {
  std::optional<std::string> device_id;
  std::string device_key;  // 64 hex digits; a secret, never logged
  std::string name;
  // Kept in identity.json; config.json always holds null.
  std::optional<std::string> unattended_password_hash;
  std::string signal_url;
  bool force_relay = false;
  bool scam_warning_seen = false;
  bool autostart = app_context::kBackgroundStartByDefault;
  bool allow_own_devices = true;
  bool allow_own_device_files = false;
  // Legacy plain password of old files: migrated by load, never written.
  std::optional<std::string> unattended_password;

  // The settings of a first start: a fresh random key, the default name and
  // signalling address.
  static Config defaults();

  // Reads config.json of the data directory and identity.json (its values
  // win), turns a stored fallback address back into the default one, hashes
  // a legacy password and saves. Never fails: a damaged file counts as
  // absent (and is set aside by the save).
  static Config load(const std::filesystem::path& data_dir, const FileSeams& seams = {});

  // Writes identity.json when it differs from the record (or still holds a
  // plain password), then config.json; both owner-only. A damaged file is set
  // aside first and, when that is refused, left unwritten. The first failure
  // is logged and returned as the pages' error word (see not_saved_word);
  // the other file is still written. Each file's outcome is kept for the
  // notices (write_failure).
  std::expected<void, std::string> save(const std::filesystem::path& data_dir, const FileSeams& seams = {}) const;

  bool operator==(const Config&) const = default;
};

// COMPUTERNAME when set (unset: the host name); "Farlin Remote" for an
// empty or non-UTF-8 value.
std::string default_device_name();

// config.json under the reading rules (Damaged as for identity.json, with
// device_key, name and signal_url required).
identity::FileRead<Config> read_config_file(const std::filesystem::path& path);
std::optional<Config> parse_config(std::string_view text);

// The written form: the ten keys from device_id to allow_own_device_files,
// the hash always null, two-space indent, no final newline.
std::string config_text(const Config& config);

}  // namespace farlin_remote_lib::config
