/*
 * Locates, reads and writes the device's identity record as JSON. Reading goes from file bytes
 * through parse_identity, which checks the record's shape and then the key, and ends in a state
 * with a value only when all of it passed. Writing only builds the text, and storing it is left to
 * the caller.
 */
#include "identity/identity_file.hpp"

#include <array>
#include <cstdlib>

#include "fs/known_folders.hpp"
#include "records/fields.hpp"
#include "records/json_write.hpp"
#include "records/record_reader.hpp"
#include "records/text_reader.hpp"

namespace farlin_remote_lib::identity {
namespace {

using tqv_core::records::FieldSpec;
using tqv_core::records::Presence;

// The order is binding: parse_identity picks the member by a field's position here, so a field
// added or moved must change its switch too.
constexpr std::array<FieldSpec, 4> kFields{{
    {"device_id", Presence::optional},
    {"device_key", Presence::required},
    {"unattended_password_hash", Presence::optional},
    {"unattended_password", Presence::optional},
}};
constexpr tqv_core::records::RecordShape kShape{"Identity", kFields};

}  // namespace

std::filesystem::path identity_path(const std::filesystem::path& data_dir) {
  if (std::getenv("TQV_DATA_DIR") != nullptr) return data_dir / kIdentityFileName;
  if (auto product = tqv_core::fs::product_dir()) return *product / kIdentityFileName;
  return data_dir / kIdentityFileName;
}

std::optional<Identity> parse_identity(std::string_view text) {
  namespace rec = tqv_core::records;
  rec::TextReader r(text);
  Identity id;
  auto read = rec::read_record(r, kShape, [&](std::size_t i, rec::TextReader& tr) {
    switch (i) {
      case 0: return read_into(tr, id.device_id, rec::read_opt_str_field);
      case 1: return read_into(tr, id.device_key, rec::read_str_field);
      case 2: return read_into(tr, id.unattended_password_hash, rec::read_opt_str_field);
      default: return read_into(tr, id.unattended_password, rec::read_opt_str_field);
    }
  });
  if (!read || !r.finish()) return std::nullopt;
  // The shape only requires that device_key be there as a string; its form is checked here, so a
  // returned Identity has a well-formed key.
  if (!is_device_key(id.device_key)) return std::nullopt;
  return id;
}

FileRead<Identity> read_identity_file(const std::filesystem::path& path) {
  auto bytes = read_file_bytes(path);
  // Passes the reader's own state on, so a missing file stays distinct from a damaged one; the
  // bytes are dereferenced only once loaded.
  if (bytes.state != FileState::Loaded) return {bytes.state, std::nullopt};
  auto id = parse_identity(*bytes.value);
  if (!id) return {FileState::Damaged, std::nullopt};
  return {FileState::Loaded, std::move(id)};
}

std::optional<Identity> read_identity(const std::filesystem::path& path) { return read_identity_file(path).value; }

std::string identity_text(const Identity& identity) {
  namespace rec = tqv_core::records;
  std::string out;
  // The writer and the value calls append to the same string, so each key must be followed by its
  // value before the next key or finish.
  rec::PrettyObjectWriter w(out, 0);
  auto opt = [&](const std::optional<std::string>& v) {
    if (v) rec::write_json_string(out, *v);
    else out += "null";
  };
  w.key("device_id");
  opt(identity.device_id);
  w.key("device_key");
  rec::write_json_string(out, identity.device_key);
  // An absent hash leaves out its key entirely, whereas an absent device_id is written as null;
  // parse_identity reads both back as none.
  if (identity.unattended_password_hash) {
    w.key("unattended_password_hash");
    rec::write_json_string(out, *identity.unattended_password_hash);
  }
  w.finish();
  return out;
}

}  // namespace farlin_remote_lib::identity
