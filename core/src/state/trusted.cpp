/*
 * Converts the remembered list between JSON text and records. Reading nests three steps: the
 * sequence walk hands over each element, the record reader matches it to the shape table, and
 * read_field stores one value by its index. Writing builds the brackets and separators by hand and
 * leaves each object to the pretty writer.
 */
#include "state/trusted.hpp"

#include <array>

#include <fmt/format.h>

#include "records/fields.hpp"
#include "records/json_write.hpp"
#include "records/record_reader.hpp"
#include "state/list_reader.hpp"

namespace tqv_core::state {
namespace {

using records::FieldSpec;
using records::Presence;
using records::TextReader;

// The row number is the index read_field switches on, so a new or moved row needs its case changed
// there too.
constexpr std::array<FieldSpec, 6> kFields{{
    {"from_id", Presence::required},
    {"name", Presence::required},
    {"alias", Presence::optional},
    {"perm", Presence::required},
    {"since", Presence::required},
    {"pub_key", Presence::optional},
}};
constexpr records::RecordShape kShape{"Trusted", kFields};

// Moves a read value into its field, or passes the error on and leaves the field as it was.
template <typename T>
std::expected<void, std::string> assign(std::expected<T, std::string> v, T& into) {
  if (!v) return std::unexpected(std::move(v.error()));
  into = std::move(*v);
  return {};
}

std::expected<void, std::string> read_field(Trusted& t, std::size_t i, TextReader& r) {
  switch (i) {
    case 0: return assign(records::read_text_field(r, records::read_str_field), t.from_id);
    case 1: return assign(records::read_text_field(r, records::read_str_field), t.name);
    case 2: return assign(records::read_text_field(r, records::read_opt_str_field), t.alias);
    case 3: return assign(records::Perm::deserialize(r), t.perm);
    case 4: return assign(records::read_text_field(r, records::read_u64_field), t.since);
    // Takes index 5, pub_key; a seventh row in kFields would land here as well until it had its
    // own case.
    default: return assign(records::read_text_field(r, records::read_opt_str_field), t.pub_key);
  }
}

}  // namespace

std::expected<std::vector<Trusted>, std::string> trusted_list_from_str(std::string_view text) {
  std::vector<Trusted> list;
  auto read = read_sequence_text(text, [&](TextReader& r) -> std::expected<void, std::string> {
    // Made anew for each element, so an optional field missing from one record cannot keep the
    // value of the record before it.
    Trusted t;
    auto rec = records::read_record(r, kShape, [&](std::size_t i, TextReader& fr) { return read_field(t, i, fr); });
    // A record's error stops the walk, and the records already in the list are dropped with it.
    if (!rec) return rec;
    list.push_back(std::move(t));
    return {};
  });
  if (!read) return std::unexpected(read.error());
  return list;
}

std::string trusted_list_to_json(const std::vector<TrustedRef>& records) {
  if (records.empty()) return "[]";
  std::string out = "[";
  for (std::size_t i = 0; i < records.size(); ++i) {
    const Trusted& t = records[i];
    // The separator goes before each record, so no comma follows the last one: two records give
    // "[", newline, the first, comma, newline, the second, newline, "]".
    out += i == 0 ? "\n" : ",\n";
    records::write_indent(out, 1);
    records::PrettyObjectWriter w(out, 1);
    records::write_json_string(w.key("from_id"), t.from_id);
    records::write_json_string(w.key("name"), t.name);
    if (t.alias) {
      records::write_json_string(w.key("alias"), *t.alias);
    } else {
      w.key("alias") += "null";
    }
    records::write_perm_field_pretty(w, "perm", t.perm);
    fmt::format_to(std::back_inserter(w.key("since")), "{}", t.since);
    // The key can be left out because kFields marks it optional for reading.
    if (t.pub_key) records::write_json_string(w.key("pub_key"), *t.pub_key);
    w.finish();
  }
  out += "\n]";
  return out;
}

}  // namespace tqv_core::state
