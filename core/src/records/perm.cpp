/*
 * Reads and writes a permission set by walking a table of key names and a parallel list of member
 * pointers with one index. Reading, the compact and pretty JSON fields and the debug text all
 * share these two lists, so their order is also the order in which the written fields and the
 * debug text name the permissions.
 */
#include "records/perm.hpp"

#include <array>

#include "records/fields.hpp"
#include "records/record_reader.hpp"

namespace tqv_core::records {
namespace {

// Texts that lack a defaulted key still read, and that permission stays false. In array form the
// order counts: three elements fail, because audio, at index 4, is required.
constexpr std::array<FieldSpec, 8> kFields{{
    {"input", Presence::required},
    {"clipboard", Presence::required},
    {"files", Presence::required},
    {"files_from_host", Presence::defaulted},
    {"audio", Presence::required},
    {"restart", Presence::defaulted},
    {"diag", Presence::defaulted},
    {"recording", Presence::defaulted},
}};

constexpr RecordShape kShape{"Perm", kFields};

// Must match kFields entry by entry. All members are bool, so a mismatch compiles and stores one
// permission under the name of another.
std::array<bool Perm::*, 8> members() {
  return {&Perm::input, &Perm::clipboard, &Perm::files, &Perm::files_from_host,
          &Perm::audio, &Perm::restart,   &Perm::diag,  &Perm::recording};
}

}  // namespace

std::expected<Perm, std::string> Perm::deserialize(TextReader& r) {
  Perm p;
  const auto m = members();
  auto done = read_record(r, kShape, [&](std::size_t i, TextReader& tr) -> std::expected<void, std::string> {
    auto b = read_text_field(tr, read_bool_field);
    if (!b) return std::unexpected(b.error());
    p.*m[i] = *b;
    return {};
  });
  if (!done) return std::unexpected(done.error());
  return p;
}

std::expected<Perm, std::string> Perm::from_str(std::string_view text) {
  TextReader r(text);
  auto p = deserialize(r);
  if (!p) return p;
  // deserialize leaves the reader just behind the set, as a set nested in a larger record needs; a
  // whole text must also be finished.
  if (auto e = r.finish(); !e) return std::unexpected(e.error());
  return p;
}

JsonValue Perm::to_value() const {
  JsonValue v = JsonValue::object();
  const auto m = members();
  for (std::size_t i = 0; i < m.size(); ++i) v[std::string(kFields[i].key)] = this->*m[i];
  return v;
}

void write_perm_field(ObjectWriter& w, std::string_view key, const Perm& p) {
  ObjectWriter inner(w.key(key));
  const auto m = members();
  for (std::size_t i = 0; i < m.size(); ++i) write_bool_field(inner, kFields[i].key, p.*m[i]);
  inner.finish();
}

void write_perm_field_pretty(PrettyObjectWriter& w, std::string_view key, const Perm& p) {
  // The nested object sits at the level of the outer members, so its closing brace lines up with
  // its own key.
  PrettyObjectWriter inner(w.key(key), w.member_level());
  const auto m = members();
  for (std::size_t i = 0; i < m.size(); ++i) inner.key(kFields[i].key) += (p.*m[i]) ? "true" : "false";
  inner.finish();
}

void perm_debug(std::string& out, const Perm& p) {
  out += "Perm { ";
  const auto m = members();
  for (std::size_t i = 0; i < m.size(); ++i) {
    if (i) out += ", ";
    out += kFields[i].key;
    out += ": ";
    out += (p.*m[i]) ? "true" : "false";
  }
  out += " }";
}

std::string perm_debug(const Perm& p) {
  std::string out;
  perm_debug(out, p);
  return out;
}

}  // namespace tqv_core::records
