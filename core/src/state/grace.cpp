/*
 * Converts the list of reconnect grants to and from JSON text, without touching a file. Reading
 * goes through a field table: read_record matches the keys of an object against kShape and calls
 * read_field with the index of the field to fill. Writing names the same fields by hand, in the
 * same order.
 */
#include "state/grace.hpp"

#include <array>

#include "records/fields.hpp"
#include "records/json_write.hpp"
#include "records/record_reader.hpp"
#include "state/list_reader.hpp"

namespace tqv_core::state {
namespace {

using records::FieldSpec;
using records::Presence;
using records::TextReader;

// The position in this table is the index that read_field switches on, so the two must change
// together, along with the writer below.
constexpr std::array<FieldSpec, 4> kFields{{
    {"from_id", Presence::required},
    {"perm", Presence::required},
    {"until", Presence::required},
    {"key", Presence::optional},
}};
constexpr records::RecordShape kShape{"GraceEntry", kFields};

// Stores a read value or passes its error on, leaving the target untouched on failure. T is
// deduced from both arguments, so the reader's type must match the field exactly.
template <typename T>
std::expected<void, std::string> assign(std::expected<T, std::string> v, T& into) {
  if (!v) return std::unexpected(std::move(v.error()));
  into = std::move(*v);
  return {};
}

std::expected<void, std::string> read_field(GraceEntry& g, std::size_t i, TextReader& r) {
  switch (i) {
    case 0: return assign(records::read_text_field(r, records::read_str_field), g.from_id);
    case 1: return assign(records::Perm::deserialize(r), g.perm);
    case 2: return assign(records::read_text_field(r, records::read_u64_field), g.until);
    // Index 3, the key. A fifth field without a case of its own would end up here too.
    default: return assign(records::read_text_field(r, records::read_opt_str_field), g.key);
  }
}

}  // namespace

std::expected<std::vector<GraceEntry>, std::string> grace_entries_from_str(std::string_view text) {
  std::vector<GraceEntry> list;
  auto read = read_sequence_text(text, [&](TextReader& r) -> std::expected<void, std::string> {
    // A fresh entry for each element, so an absent optional key stays none instead of keeping the
    // previous entry's value.
    GraceEntry g;
    auto rec = records::read_record(r, kShape, [&](std::size_t i, TextReader& fr) { return read_field(g, i, fr); });
    if (!rec) return rec;
    list.push_back(std::move(g));
    return {};
  });
  if (!read) return std::unexpected(read.error());
  return list;
}

std::string grace_entries_to_json(const std::vector<GraceEntry>& entries) {
  std::string out = "[";
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (i) out.push_back(',');
    records::ObjectWriter w(out);
    records::write_str_field(w, "from_id", entries[i].from_id);
    records::write_perm_field(w, "perm", entries[i].perm);
    records::write_u64_field(w, "until", entries[i].until);
    records::write_opt_str_field(w, "key", entries[i].key);
    // Ends this object before the next round adds its comma to the same string.
    w.finish();
  }
  out.push_back(']');
  return out;
}

}  // namespace tqv_core::state
