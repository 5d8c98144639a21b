/*
 * Loads and saves the device's settings, which are spread over two files: the identity file holds
 * the device id, the device key and the password hash, the settings file the rest and a copy of id
 * and key. Loading reads both, lets the identity win, turns a plain password into a hash and saves
 * the result at once. Saving writes the identity first, then the settings; both go through one
 * helper that makes way for the file, replaces it atomically and notes the outcome. A damaged
 * settings file gives way to defaults.
 */
#include "config/config.hpp"

#include <array>
#include <cstdlib>

#include <fmt/format.h>
#include <sodium.h>
#include <unistd.h>

#include "auth/unattended_auth.hpp"
#include "config/save_error.hpp"
#include "config/signal_url.hpp"
#include "fs/atomic_write.hpp"
#include "identity/identity_file.hpp"
#include "identity/text_util.hpp"
#include "log/log.hpp"
#include "records/fields.hpp"
#include "records/json_write.hpp"
#include "records/record_reader.hpp"
#include "records/text_reader.hpp"
#include "sodium_init.hpp"

namespace farlin_remote_lib::config {
namespace {

namespace rec = tqv_core::records;
using identity::FileRead;
using identity::FileState;
using identity::Identity;
using identity::read_into;
using rec::FieldSpec;
using rec::Presence;

// The position of a field is the number parse_config switches on: 1 is device_key, 5 is
// force_relay. Change both together. The last field is read but not written by config_text, so a
// file with a plain password can still be converted by load.
constexpr std::array<FieldSpec, 11> kFields{{
    {"device_id", Presence::optional},
    {"device_key", Presence::required},
    {"name", Presence::required},
    {"unattended_password_hash", Presence::optional},
    {"signal_url", Presence::required},
    {"force_relay", Presence::defaulted},
    {"scam_warning_seen", Presence::defaulted},
    {"autostart", Presence::defaulted},
    {"allow_own_devices", Presence::defaulted},
    {"allow_own_device_files", Presence::defaulted},
    {"unattended_password", Presence::optional},
}};
constexpr rec::RecordShape kShape{"Config", kFields};

// 32 random bytes become 64 hex digits plus a NUL, hence the buffer of 65. Sodium must be
// initialised first, and both buffers are wiped because they hold the key.
std::string random_device_key() {
  tqv_crypto::ensure_sodium();
  std::array<unsigned char, 32> bytes{};
  randombytes_buf(bytes.data(), bytes.size());
  std::array<char, 65> hex{};
  sodium_bin2hex(hex.data(), hex.size(), bytes.data(), bytes.size());
  sodium_memzero(bytes.data(), bytes.size());
  std::string key(hex.data(), 64);
  sodium_memzero(hex.data(), hex.size());
  return key;
}

// Zeroes the text before clear(), which by itself only resets the length and leaves the characters
// in memory.
void wipe(std::string& s) {
  if (!s.empty()) sodium_memzero(s.data(), s.size());
  s.clear();
}

// The plain password is left empty, so an identity written from a Config never carries one.
Identity identity_of(const Config& c) {
  return Identity{c.device_id, c.device_key, c.unattended_password_hash, std::nullopt};
}

void write_opt(std::string& out, const std::optional<std::string>& v) {
  if (v) rec::write_json_string(out, *v);
  else out += "null";
}

void write_bool(std::string& out, bool v) { out += v ? "true" : "false"; }

// Writes one settings file after making way for it. The outcome is kept for
// the notices; a failure is the system's text (make_way logs its own).
std::expected<void, std::string> write_settings_file(const std::filesystem::path& path, identity::FileState state,
                                                     const std::string& text, const FileSeams& seams,
                                                     std::string_view log_target) {
  // When making way fails, nothing is written and that error becomes the outcome. note_write runs
  // on success and failure alike.
  auto wrote = identity::make_way(path, state, seams.set_aside, log_target);
  if (wrote) wrote = tqv_core::fs::write_atomic(path, text, tqv_core::fs::Access::Owner);
  note_write(path, wrote);
  return wrote;
}

std::expected<void, std::string> save_identity(const Config& c, const std::filesystem::path& data_dir,
                                               const FileSeams& seams) {
  const Identity wanted = identity_of(c);
  const auto path = identity::identity_path(data_dir);
  auto current = identity::read_identity_file(path);
  // An unchanged identity is not rewritten, but the skipped write is still noted as a success.
  if (current.state == FileState::Loaded && *current.value == wanted) {
    note_write(path, {});
    return {};
  }
  auto wrote = write_settings_file(path, current.state, identity::identity_text(wanted), seams, identity::kLogTarget);
  if (!wrote) {
    TQV_WARN(identity::kLogTarget, "zapis tożsamości: {}", wrote.error());
    return std::unexpected(not_saved_word(path, wrote.error()));
  }
  return {};
}

std::expected<void, std::string> save_config_file(const Config& c, const std::filesystem::path& data_dir,
                                                  const FileSeams& seams) {
  const auto path = data_dir / kConfigFileName;
  // Read only for its state, which make_way needs; unlike the identity, the settings are written
  // even when nothing changed.
  auto current = read_config_file(path);
  auto wrote = write_settings_file(path, current.state, config_text(c), seams, kConfigLogTarget);
  if (!wrote) {
    TQV_WARN(kConfigLogTarget, "zapis ustawień: {}", wrote.error());
    return std::unexpected(not_saved_word(path, wrote.error()));
  }
  return {};
}

}  // namespace

std::string default_device_name() {
  std::string name;
  // A variable that is set but empty still wins over the host name and leads to
  // kDefaultDeviceName.
  if (const char* v = std::getenv("COMPUTERNAME")) {
    name = v;
  } else {
    std::array<char, 256> host{};
    // The last byte stays zero, so a name cut to fit is still terminated.
    if (::gethostname(host.data(), host.size() - 1) == 0) name = host.data();
  }
  if (name.empty() || !tqv_crypto::identity::is_valid_utf8(name)) return std::string(kDefaultDeviceName);
  return name;
}

// Each call draws a new device key.
Config Config::defaults() {
  Config c;
  c.device_key = random_device_key();
  c.name = default_device_name();
  c.signal_url = default_signal_url();
  return c;
}

std::optional<Config> parse_config(std::string_view text) {
  rec::TextReader r(text);
  Config c;
  auto read = rec::read_record(r, kShape, [&](std::size_t i, rec::TextReader& tr) {
    switch (i) {
      case 0: return read_into(tr, c.device_id, rec::read_opt_str_field);
      case 1: return read_into(tr, c.device_key, rec::read_str_field);
      case 2: return read_into(tr, c.name, rec::read_str_field);
      case 3: return read_into(tr, c.unattended_password_hash, rec::read_opt_str_field);
      case 4: return read_into(tr, c.signal_url, rec::read_str_field);
      case 5: return read_into(tr, c.force_relay, rec::read_bool_field);
      case 6: return read_into(tr, c.scam_warning_seen, rec::read_bool_field);
      case 7: return read_into(tr, c.autostart, rec::read_bool_field);
      case 8: return read_into(tr, c.allow_own_devices, rec::read_bool_field);
      case 9: return read_into(tr, c.allow_own_device_files, rec::read_bool_field);
      default: return read_into(tr, c.unattended_password, rec::read_opt_str_field);
    }
  });
  // A failed read, unfinished text or a bad device key rejects the whole record; a partly filled
  // Config is not handed out.
  if (!read || !r.finish()) return std::nullopt;
  if (!identity::is_device_key(c.device_key)) return std::nullopt;
  return c;
}

// The value is present only with Loaded. Other read states pass through unchanged, and Damaged is
// added for bytes that do not parse.
FileRead<Config> read_config_file(const std::filesystem::path& path) {
  auto bytes = identity::read_file_bytes(path);
  if (bytes.state != FileState::Loaded) return {bytes.state, std::nullopt};
  auto c = parse_config(*bytes.value);
  if (!c) return {FileState::Damaged, std::nullopt};
  return {FileState::Loaded, std::move(c)};
}

// The writer and the value functions append to the same string, so each key must be followed
// directly by its value.
std::string config_text(const Config& c) {
  std::string out;
  rec::PrettyObjectWriter w(out, 0);
  w.key("device_id");
  write_opt(out, c.device_id);
  w.key("device_key");
  rec::write_json_string(out, c.device_key);
  w.key("name");
  rec::write_json_string(out, c.name);
  w.key("unattended_password_hash");
  // The hash is kept in the identity file only.
  out += "null";
  w.key("signal_url");
  rec::write_json_string(out, c.signal_url);
  w.key("force_relay");
  write_bool(out, c.force_relay);
  w.key("scam_warning_seen");
  write_bool(out, c.scam_warning_seen);
  w.key("autostart");
  write_bool(out, c.autostart);
  w.key("allow_own_devices");
  write_bool(out, c.allow_own_devices);
  w.key("allow_own_device_files");
  write_bool(out, c.allow_own_device_files);
  w.finish();
  return out;
}

Config Config::load(const std::filesystem::path& data_dir, const FileSeams& seams) {
  // Temporary files of starts killed while they wrote: gone before anything
  // else, also when nothing is written now.
  tqv_core::fs::remove_stale_temps(data_dir / kConfigFileName);
  tqv_core::fs::remove_stale_temps(identity::identity_path(data_dir));
  auto file = read_config_file(data_dir / kConfigFileName);
  auto id = identity::read_identity(identity::identity_path(data_dir));

  Config c = file.value ? std::move(*file.value) : Config::defaults();
  if (id) {
    c.device_id = std::move(id->device_id);
    c.device_key = std::move(id->device_key);
    // Copied only when present, so a hash still held by the settings file survives an identity
    // without one.
    if (id->unattended_password_hash) c.unattended_password_hash = std::move(id->unattended_password_hash);
    if (id->unattended_password) {
      if (c.unattended_password) wipe(*c.unattended_password);
      c.unattended_password = std::move(id->unattended_password);
    }
  }
  if (c.signal_url == fallback_signal_url()) c.signal_url = default_signal_url();

  // Takes the plain password out of the Config before it is saved or returned.
  if (auto legacy = std::exchange(c.unattended_password, std::nullopt)) {
    // An existing hash wins, even an empty one; the plain password is then just wiped.
    if (!legacy->empty() && !c.unattended_password_hash) {
      auto hashed = seams.hash_password ? seams.hash_password(*legacy)
                                        : tqv_core::auth::hash_unattended_password(*legacy);
      // Fails closed: the empty hash matches no password until a new one is set.
      c.unattended_password_hash = hashed ? std::move(*hashed) : std::string();
    }
    wipe(*legacy);
  }

  (void)c.save(data_dir, seams);
  // The loaded settings are returned even if saving failed; the failure has been logged and noted.
  return c;
}

std::expected<void, std::string> Config::save(const std::filesystem::path& data_dir, const FileSeams& seams) const {
  auto identity_saved = save_identity(*this, data_dir, seams);
  auto config_saved = save_config_file(*this, data_dir, seams);
  // Both files have been tried by now. If both failed, the caller gets the identity's error.
  if (!identity_saved) return identity_saved;
  return config_saved;
}

}  // namespace farlin_remote_lib::config
