/*
 * Turns the two-field wallpaper record into JSON text and back. For reading, the record reader is
 * given the shape table and calls back with a field's index, and the callback stores that field.
 * Writing names the same fields in the same order.
 */
#include "state/saved_wallpaper.hpp"

#include <array>

#include "records/fields.hpp"
#include "records/record_reader.hpp"
#include "records/record_reader.hpp"
#include "records/text_reader.hpp"

namespace tqv_core::state {
namespace {

using records::FieldSpec;
using records::Presence;

// A row's position is the index from_str receives: 0 must stay wallpaper and 1 color, or the
// branches there would read the wrong type.
constexpr std::array<FieldSpec, 2> kFields{{
    {"wallpaper", Presence::required},
    {"color", Presence::required},
}};
constexpr records::RecordShape kShape{"Saved", kFields};

}  // namespace

std::expected<Saved, std::string> Saved::from_str(std::string_view text) {
  records::TextReader r(text);
  Saved saved;
  auto read = records::read_record(r, kShape, [&](std::size_t i, records::TextReader& tr) -> std::expected<void, std::string> {
    if (i == 0) {
      auto v = records::read_text_field(tr, records::read_str_field);
      if (!v) return std::unexpected(v.error());
      saved.wallpaper = std::move(*v);
    } else {
      auto v = records::read_text_field(tr, records::read_u32_field);
      if (!v) return std::unexpected(v.error());
      saved.color = *v;
    }
    return {};
  });
  if (!read) return std::unexpected(read.error());
  // Text left over after the record fails the whole read, even though both fields are filled by
  // now.
  if (auto end = r.finish(); !end) return std::unexpected(end.error());
  return saved;
}

std::string Saved::to_json() const {
  std::string out;
  records::ObjectWriter w(out);
  records::write_str_field(w, "wallpaper", wallpaper);
  records::write_u32_field(w, "color", color);
  w.finish();
  return out;
}

}  // namespace tqv_core::state
