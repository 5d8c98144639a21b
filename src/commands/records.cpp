/*
 * Turns the commands' records into JSON text for the pages and reads their arguments from buffered
 * JSON values. Writers share one helper and emit members in the order of their calls. Readers pair
 * a constant field table with a callback: the record walker passes a field's position in the
 * table, and the callback stores the value in the member for that position. A table and its
 * callback must therefore keep the same order. A reader gives back a whole record or an error
 * text, never a half-filled record.
 */
#include "commands/records.hpp"

#include <array>

#include "app/ui_event.hpp"
#include "records/fields.hpp"
#include "records/json_write.hpp"
#include "records/record_reader.hpp"

namespace farlin_remote_lib::commands {
namespace {

namespace rec = tqv_core::records;
using rec::BufferedValue;
using rec::FieldSpec;
using rec::ObjectWriter;
using rec::Presence;

// Runs fields on a writer that appends to out, then closes the object. finish() has to come before
// the return, or the text would lack its end.
template <typename F>
std::string object(F&& fields) {
  std::string out;
  ObjectWriter w(out);
  fields(w);
  w.finish();
  return out;
}

// The array form refuses extra elements in the words of the pages' reader
// ("fewer elements in array"); the rest is the shared record walker's.
std::expected<void, std::string> read_shape(const BufferedValue& v, const rec::RecordShape& shape,
                                            const rec::BufferedFieldFn& field) {
  // A record may also arrive as an array, with its fields by position. Nine elements for the eight
  // fields of Perm are refused here with the length 9; shorter arrays go on to the walker, which
  // judges what is missing.
  if (const auto* arr = v.get_if<BufferedValue::Array>(); arr && arr->size() > shape.fields.size()) {
    return std::unexpected(rec::invalid_length(arr->size(), "fewer elements in array"));
  }
  return rec::read_record_buffered(v, shape, field);
}

// The order is part of the format: it gives the positions in the array form and the indexes into
// the member table in read_perm. A new field needs its entry at the same place in both.
constexpr std::array<FieldSpec, 8> kPermFields{{
    {"input", Presence::required},
    {"clipboard", Presence::required},
    {"files", Presence::defaulted},
    {"files_from_host", Presence::defaulted},
    {"audio", Presence::defaulted},
    {"restart", Presence::defaulted},
    {"diag", Presence::defaulted},
    {"recording", Presence::defaulted},
}};
constexpr rec::RecordShape kPermShape{"Perm", kPermFields};

// Positions 0 to 4 are the cases of the switch in read_config_patch. Every field is optional, so a
// page can send just the settings it changes.
constexpr std::array<FieldSpec, 5> kPatchFields{{
    {"name", Presence::optional},
    {"signal_url", Presence::optional},
    {"force_relay", Presence::optional},
    {"allow_own_devices", Presence::optional},
    {"allow_own_device_files", Presence::optional},
}};
constexpr rec::RecordShape kPatchShape{"ConfigPatch", kPatchFields, false, true};

// An item needs its number and path; size and dir may be left out and then keep the values of a
// fresh OfferItem.
constexpr std::array<FieldSpec, 4> kItemFields{{
    {"i", Presence::required},
    {"path", Presence::required},
    {"size", Presence::defaulted},
    {"dir", Presence::defaulted},
}};
constexpr rec::RecordShape kItemShape{"OfferItem", kItemFields};

}  // namespace

std::string session_info_json(const SessionInfo& s) {
  return object([&](ObjectWriter& w) {
    rec::write_str_field(w, "session", s.session);
    rec::write_str_field(w, "from_id", s.from_id);
    rec::write_str_field(w, "from_name", s.from_name);
    rec::write_opt_str_field(w, "from_alias", s.from_alias);
    rec::write_bool_field(w, "alias_changed_recently", s.alias_changed_recently);
    rec::write_opt_str_field(w, "message", s.message);
    // key() returns the output text, so what is appended must itself be complete JSON. A missing
    // invite is written as the word null, without quotes.
    w.key("via_invite") += s.via_invite ? invite_summary_json(*s.via_invite) : "null";
    rec::write_bool_field(w, "active", s.active);
    // Null means that no permissions are stored for the session, which differs from a set with
    // everything off.
    w.key("perm") += s.perm ? perm_json(*s.perm) : "null";
    rec::write_opt_str_field(w, "access", s.access);
  });
}

std::string os_permissions_json(const OsPermissions& p) {
  return object([&](ObjectWriter& w) {
    rec::write_bool_field(w, "screen_recording", p.screen_recording);
    rec::write_bool_field(w, "accessibility", p.accessibility);
  });
}

std::string active_sessions_json(const ActiveSessions& a) {
  return object([&](ObjectWriter& w) {
    rec::write_u64_field(w, "host", a.host);
    rec::write_u64_field(w, "viewers", a.viewers);
  });
}

std::string viewer_identity_json(const ViewerIdentity& v) {
  return object([&](ObjectWriter& w) {
    rec::write_opt_str_field(w, "id", v.id);
    rec::write_str_field(w, "key", v.key);
    rec::write_str_field(w, "name", v.name);
    rec::write_str_field(w, "signal_url", v.signal_url);
    rec::write_bool_field(w, "force_relay", v.force_relay);
    rec::write_opt_str_field(w, "stun_url", v.stun_url);
  });
}

std::string about_info_json(const AboutInfo& a) {
  return object([&](ObjectWriter& w) {
    rec::write_str_field(w, "version", a.version);
    rec::write_str_field(w, "built", a.built);
    rec::write_str_field(w, "target", a.target);
    rec::write_str_field(w, "os", a.os);
    rec::write_opt_str_field(w, "signed_by", a.signed_by);
  });
}

std::string release_notes_json(const ReleaseNotes& r) {
  return object([&](ObjectWriter& w) {
    rec::write_str_field(w, "version", r.version);
    rec::write_str_field(w, "notes", r.notes);
  });
}

std::string demo_offer_json(const DemoOffer& d) {
  return object([&](ObjectWriter& w) {
    rec::write_bool_field(w, "offer", d.offer);
    rec::write_bool_field(w, "autoget", d.autoget);
  });
}

// The members depend on the kind: "result" is in all of them, "first" goes only with "ok" and
// "key" only with "key_changed". A page must read "result" before the others.
std::string host_verify_json(const trust::HostVerifyResult& r) {
  using Kind = trust::HostVerifyResult::Kind;
  return object([&](ObjectWriter& w) {
    switch (r.kind) {
      case Kind::Ok:
        rec::write_str_field(w, "result", "ok");
        rec::write_bool_field(w, "first", r.first);
        break;
      case Kind::Legacy:
        rec::write_str_field(w, "result", "legacy");
        break;
      case Kind::KeyChanged:
        rec::write_str_field(w, "result", "key_changed");
        // An empty key is passed on as no value, so the page does not take an empty string for a
        // key.
        rec::write_opt_str_field(w, "key", r.key.empty() ? std::nullopt : std::optional(r.key));
        break;
      case Kind::BadSignature:
        rec::write_str_field(w, "result", "bad_signature");
        break;
    }
  });
}

namespace {

// A missing member and one of another type both give an empty string, so the callers write the
// member in any case and never throw over its type.
std::string text_member(const nlohmann::json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

std::string dtls_sig_json(const nlohmann::json& sig) {
  return object([&](ObjectWriter& w) {
    // A signature without "v" counts as version 1. sig must be a JSON object, since value() throws
    // on any other type.
    rec::write_u32_field(w, "v", sig.value("v", 1u));
    rec::write_str_field(w, "fp", text_member(sig, "fp"));
    rec::write_str_field(w, "sig", text_member(sig, "sig"));
  });
}

// Copies three named members and leaves out whatever else the answer holds. A missing one appears
// as an empty string, so the shape stays the same.
std::string pake_answer_json(const nlohmann::json& answer) {
  return object([&](ObjectWriter& w) {
    rec::write_str_field(w, "t", text_member(answer, "t"));
    rec::write_str_field(w, "msg", text_member(answer, "msg"));
    rec::write_str_field(w, "confirm", text_member(answer, "confirm"));
  });
}

std::string offer_item_json(const OfferItem& item) {
  return object([&](ObjectWriter& w) {
    rec::write_u64_field(w, "i", item.i);
    rec::write_str_field(w, "path", item.path);
    rec::write_u64_field(w, "size", item.size);
    rec::write_bool_field(w, "dir", item.dir);
  });
}

// The comma goes before each item but the first, so no items give "[]" and two give one comma
// between them.
std::string offer_items_json(std::span<const OfferItem> items) {
  std::string out = "[";
  for (std::size_t k = 0; k < items.size(); ++k) {
    if (k) out.push_back(',');
    out += offer_item_json(items[k]);
  }
  out.push_back(']');
  return out;
}

Read<Perm> read_perm(const BufferedValue& v) {
  Perm p;
  // Set before the walk because "diag" may be left out: a page that does not send it gets true,
  // and an explicit false still overwrites it.
  p.diag = true;
  // Member pointers in the order of kPermFields, so position 3, "files_from_host", lands in
  // Perm::files_from_host. Two entries swapped here would still compile, as all are bool, and
  // would grant the wrong permission.
  const std::array<bool Perm::*, 8> m{&Perm::input, &Perm::clipboard, &Perm::files, &Perm::files_from_host,
                                      &Perm::audio, &Perm::restart,   &Perm::diag,  &Perm::recording};
  auto done = read_shape(v, kPermShape, [&](std::size_t i, const BufferedValue& f) {
    return rec::assign_field(p.*m[i], rec::read_bool_field, f);
  });
  // The partly filled p is dropped, so no caller sees permissions from a record that failed
  // halfway.
  if (!done) return std::unexpected(done.error());
  return p;
}

Read<ConfigPatch> read_config_patch(const BufferedValue& v) {
  ConfigPatch patch;
  auto done = read_shape(v, kPatchShape, [&](std::size_t i, const BufferedValue& f) -> std::expected<void, std::string> {
    switch (i) {
      case 0: return rec::assign_field(patch.name, rec::read_opt_str_field, f);
      case 1: return rec::assign_field(patch.signal_url, rec::read_opt_str_field, f);
      case 2: return rec::assign_field(patch.force_relay, rec::read_opt_bool_field, f);
      case 3: return rec::assign_field(patch.allow_own_devices, rec::read_opt_bool_field, f);
      // Stands for position 4, the last in kPatchFields. A sixth field would also end up here
      // unless it gets a case of its own.
      default: return rec::assign_field(patch.allow_own_device_files, rec::read_opt_bool_field, f);
    }
  });
  if (!done) return std::unexpected(done.error());
  return patch;
}

Read<OfferItem> read_offer_item(const BufferedValue& v) {
  OfferItem item;
  auto done = read_shape(v, kItemShape, [&](std::size_t i, const BufferedValue& f) -> std::expected<void, std::string> {
    switch (i) {
      case 0: return rec::assign_field(item.i, rec::read_u64_field, f);
      case 1: return rec::assign_field(item.path, rec::read_str_field, f);
      case 2: return rec::assign_field(item.size, rec::read_u64_field, f);
      // Position 3, "dir"; the table has no position beyond it.
      default: return rec::assign_field(item.dir, rec::read_bool_field, f);
    }
  });
  if (!done) return std::unexpected(done.error());
  return item;
}

Read<std::vector<OfferItem>> read_offer_items(const BufferedValue& v) {
  const auto* arr = v.get_if<BufferedValue::Array>();
  // Only an array will do: a single item object is refused and not taken as a list of one.
  if (!arr) return std::unexpected(rec::invalid_type(v, "a sequence"));
  std::vector<OfferItem> items;
  items.reserve(arr->size());
  for (const auto& e : *arr) {
    auto item = read_offer_item(e);
    // The first bad item fails the whole list, so a receive is never begun with only some of the
    // offered files.
    if (!item) return std::unexpected(item.error());
    items.push_back(std::move(*item));
  }
  return items;
}

}  // namespace farlin_remote_lib::commands
