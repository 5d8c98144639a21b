/*
 * Reads records written either as an object with named fields or as an array in field order, and
 * words the errors. A shape lists the fields; the reader works out each field's index and hands it
 * with the value to the caller's callback, which does the storing. read_record works on text and
 * adds positions to its errors, while read_record_buffered works on parsed values and adds none.
 * Tagged messages take two steps: read_tagged_message finds the variant and buffers the rest, then
 * read_variant_fields reads that rest with the shape the caller picks for the variant.
 */
#include "records/record_reader.hpp"

#include <optional>
#include <vector>

#include <fmt/format.h>

namespace tqv_core::records {
namespace {

std::string elements_text(std::size_t n) { return fmt::format("{} element{}", n, n == 1 ? "" : "s"); }

// Position of the first required field (or optional one that the array form
// must give) at or after `from`, or fields.size() when the rest may be left out.
std::size_t first_needed(const RecordShape& shape, std::size_t from) {
  for (std::size_t i = from; i < shape.fields.size(); ++i) {
    const Presence p = shape.fields[i].presence;
    if (p == Presence::required || (p == Presence::optional && shape.optional_needs_element)) return i;
  }
  return shape.fields.size();
}

// Which fields of a shape an object has given. Unknown keys are passed
// over; a key given twice and a required field left out are errors.
class SeenFields {
 public:
  // Keeps a reference to the shape, which therefore has to outlive this object, and one flag for
  // each of its fields.
  explicit SeenFields(const RecordShape& shape) : shape_(shape), seen_(shape.fields.size(), false) {}

  // The field the key names (none for an unknown key), or the duplicate error.
  std::expected<std::optional<std::size_t>, std::string> see(std::string_view key) {
    for (std::size_t i = 0; i < shape_.fields.size(); ++i) {
      if (shape_.fields[i].key != key) continue;
      if (seen_[i]) return std::unexpected(duplicate_field(key));
      // Set on the key alone, before its value is read, so a field given as null counts as given.
      seen_[i] = true;
      return i;
    }
    return std::nullopt;
  }

  // The missing-field error for the first required field not given.
  std::optional<std::string> missing() const {
    // Goes by the order of the table, so of several missing fields the one listed first is
    // reported.
    for (std::size_t i = 0; i < shape_.fields.size(); ++i) {
      if (!seen_[i] && shape_.fields[i].presence == Presence::required) return missing_field(shape_.fields[i].key);
    }
    return std::nullopt;
  }

 private:
  const RecordShape& shape_;
  std::vector<bool> seen_;
};

std::expected<void, std::string> fields_from_members(const BufferedValue::Object& members, const RecordShape& shape,
                                                     const BufferedFieldFn& field) {
  // The callback runs in the order of the members, not of the table. Missing fields are looked for
  // last, so a bad value or a repeated key is reported ahead of them.
  SeenFields seen(shape);
  for (const auto& [key, value] : members) {
    auto i = seen.see(key);
    if (!i) return std::unexpected(std::move(i.error()));
    // Three levels: an error for a duplicate, an empty optional for an unknown key, and otherwise
    // the index.
    if (!*i) continue;
    if (auto r = field(**i, value); !r) return r;
  }
  if (auto e = seen.missing()) return std::unexpected(std::move(*e));
  return {};
}

std::expected<void, std::string> fields_from_elements(const BufferedValue::Array& elements, const RecordShape& shape,
                                                      const BufferedFieldFn& field) {
  const std::size_t n = shape.fields.size();
  // Stops at the shorter of the two, so a bad value among the known fields is reported before a
  // wrong length.
  for (std::size_t i = 0; i < n && i < elements.size(); ++i) {
    if (auto r = field(i, elements[i]); !r) return r;
  }
  if (elements.size() < n) {
    const std::size_t missing = first_needed(shape, elements.size());
    // The length reported is the index of the first field that was needed, not the number given.
    // With fields required, defaulted, required and one element, it is 2.
    if (missing < n) return std::unexpected(invalid_length(missing, count_text(shape)));
  }
  if (elements.size() > n) {
    return std::unexpected(invalid_length(elements.size(), elements_text(n) + " in sequence"));
  }
  return {};
}

// The value of "t": a string naming one of the tags.
std::expected<std::size_t, std::string> read_tag(TextReader& r, const TaggedShape& shape) {
  r.skip_ws();
  if (r.peek() != '"') {
    // Parsed only so that the error can describe what stands there; if the text is malformed, the
    // parse error is returned instead.
    auto v = r.parse_value();
    if (!v) return std::unexpected(v.error());
    return std::unexpected(r.positioned(invalid_type(*v, "variant identifier")));
  }
  auto s = r.parse_string();
  if (!s) return std::unexpected(s.error());
  for (std::size_t i = 0; i < shape.tags.size(); ++i) {
    // The position in the list of tags becomes TaggedMessage::variant, so callers depend on the
    // order of that list.
    if (shape.tags[i] == *s) return i;
  }
  return std::unexpected(r.positioned(unknown_variant(*s, shape.tags)));
}

}  // namespace

std::string struct_text(const RecordShape& shape) {
  return fmt::format("{} {}", shape.variant ? "struct variant" : "struct", shape.name);
}

std::string count_text(const RecordShape& shape) {
  return fmt::format("{} with {}", struct_text(shape), elements_text(shape.fields.size()));
}

// Gives `a` for one name, `a` or `b` for two, and one of `a`, `b`, `c` from three on.
std::string one_of_text(std::span<const std::string_view> names) {
  if (names.size() == 1) return fmt::format("`{}`", names[0]);
  if (names.size() == 2) return fmt::format("`{}` or `{}`", names[0], names[1]);
  std::string out = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    out += fmt::format("`{}`", names[i]);
  }
  return out;
}

std::string unknown_variant(std::string_view found, std::span<const std::string_view> names) {
  return fmt::format("unknown variant `{}`, expected {}", found, one_of_text(names));
}

// The callback gets the reader standing at the field's value and must consume exactly that value,
// because the walk goes on from where it stops.
std::expected<void, std::string> read_record(TextReader& r, const RecordShape& shape, const TextFieldFn& field) {
  r.skip_ws();
  const int c = r.peek();
  if (c == '{') {
    SeenFields seen(shape);
    auto walked = r.walk_object([&](std::string key) -> std::expected<void, std::string> {
      auto i = seen.see(key);
      if (!i) return std::unexpected(r.positioned(i.error()));
      // The value of an unknown key still has to be consumed, or the walk would meet it where a
      // comma or the closing brace belongs.
      if (!*i) return r.skip_value();
      return field(**i, r);
    });
    if (!walked) return walked;
    if (auto e = seen.missing()) return std::unexpected(r.positioned(*e));
    return {};
  }
  if (c == '[') {
    const std::size_t n = shape.fields.size();
    std::size_t given = 0;
    auto walked = r.walk_array([&](std::size_t i) -> std::expected<void, std::string> {
      // An element too many ends the read before it is parsed, whereas fields_from_elements sees
      // the whole array and reports its length.
      if (i == n) return std::unexpected(r.positioned("trailing characters", true));
      given = i + 1;
      return field(i, r);
    });
    if (!walked) return walked;
    if (given < n) {
      // A short array is accepted when the fields left over may all be omitted.
      const std::size_t missing = first_needed(shape, given);
      if (missing < n) return std::unexpected(r.positioned(invalid_length(missing, count_text(shape))));
    }
    return {};
  }
  // A negative peek means the end of the text, where there is no value to describe.
  if (c < 0) return std::unexpected(r.positioned("EOF while parsing a value"));
  auto v = r.parse_value();
  if (!v) return std::unexpected(v.error());
  return std::unexpected(r.positioned(invalid_type(*v, struct_text(shape))));
}

std::expected<void, std::string> read_record_buffered(const BufferedValue& v, const RecordShape& shape,
                                                      const BufferedFieldFn& field) {
  if (const auto* obj = v.get_if<BufferedValue::Object>()) return fields_from_members(*obj, shape, field);
  if (const auto* arr = v.get_if<BufferedValue::Array>()) return fields_from_elements(*arr, shape, field);
  return std::unexpected(invalid_type(v, struct_text(shape)));
}

// The tag may stand anywhere in an object, and the shape of the fields is unknown until it is
// found, so the other members are kept in their order. Unknown and repeated keys among them are
// kept as well and dealt with in read_variant_fields.
std::expected<TaggedMessage, std::string> read_tagged_message(std::string_view text, const TaggedShape& shape) {
  TextReader r(text);
  TaggedMessage m;
  r.skip_ws();
  const int c = r.peek();
  bool have_tag = false;
  auto tag_at_place = [&]() -> std::expected<void, std::string> {
    auto tag = read_tag(r, shape);
    if (!tag) return std::unexpected(std::move(tag.error()));
    m.variant = *tag;
    have_tag = true;
    return {};
  };
  if (c == '{') {
    auto walked = r.walk_object([&](std::string key) -> std::expected<void, std::string> {
      if (key == "t") {
        // Checked here because the tag is never put into members, where SeenFields would find the
        // repetition.
        if (have_tag) return std::unexpected(r.positioned(duplicate_field("t")));
        return tag_at_place();
      }
      auto v = r.parse_value();
      if (!v) return std::unexpected(std::move(v.error()));
      m.members.push_back({std::move(key), std::move(*v)});
      return {};
    });
    if (!walked) return std::unexpected(std::move(walked.error()));
    if (!have_tag) return std::unexpected(r.positioned(missing_field("t")));
  } else if (c == '[') {
    m.array_form = true;
    // The tag is the first element.
    auto walked = r.walk_array([&](std::size_t i) -> std::expected<void, std::string> {
      if (i == 0) return tag_at_place();
      auto v = r.parse_value();
      if (!v) return std::unexpected(std::move(v.error()));
      // The tag is left out, so elements[0] belongs to field 0 of the variant.
      m.elements.push_back(std::move(*v));
      return {};
    });
    if (!walked) return std::unexpected(std::move(walked.error()));
    // Reached by an empty array, for which the callback never ran.
    if (!have_tag) return std::unexpected(r.positioned(missing_field("t")));
  } else if (c < 0) {
    return std::unexpected(r.positioned("EOF while parsing a value"));
  } else {
    auto v = r.parse_value();
    if (!v) return std::unexpected(v.error());
    return std::unexpected(r.positioned(invalid_type(*v, fmt::format("internally tagged enum {}", shape.name))));
  }
  if (auto e = r.finish(); !e) return std::unexpected(e.error());
  return m;
}

std::expected<void, std::string> read_variant_fields(const TaggedMessage& m, const RecordShape& shape,
                                                     const BufferedFieldFn& field) {
  if (m.array_form) return fields_from_elements(m.elements, shape, field);
  // With no fields every member would be an unknown key and be passed over, so they need no walk.
  // The array form is handled first, and there extra elements remain an error.
  if (shape.fields.empty()) return {};
  return fields_from_members(m.members, shape, field);
}

}  // namespace tqv_core::records
