// Reading records: plain records (an object, or an array of the field values
// in declaration order) from text or from a buffered value, and tagged
// messages whose variant is named by the member "t" wherever it stands.
// The record types give their keys and presence; the walkers here handle
// unknown keys, duplicates, missing fields and the array form, with the
// system's error texts.
#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "records/buffered_value.hpp"
#include "records/text_reader.hpp"

namespace tqv_core::records {

enum class Presence { required, optional, defaulted };

struct FieldSpec {
  std::string_view key;
  Presence presence;
};

struct RecordShape {
  // "Perm" for a plain record, "SignalIn::Registered" for a variant.
  std::string_view name;
  std::span<const FieldSpec> fields;
  bool variant = false;
  // In array form an optional field must still be given (as null for none);
  // when false, an array that ends before it leaves it none.
  bool optional_needs_element = false;
};

// "struct Perm" / "struct variant SignalIn::Bye".
std::string struct_text(const RecordShape& shape);
// "struct Perm with 8 elements" / "struct variant BinMsg::BlobAbort with 1 element".
std::string count_text(const RecordShape& shape);
// "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
std::string one_of_text(std::span<const std::string_view> names);
std::string unknown_variant(std::string_view found, std::span<const std::string_view> names);

// Reads the value of field `index` from the reader (text path) or from the
// buffered value; the record fills its own fields and keeps their defaults
// when the walker never calls it for them.
using TextFieldFn = std::function<std::expected<void, std::string>(std::size_t index, TextReader& r)>;
using BufferedFieldFn = std::function<std::expected<void, std::string>(std::size_t index, const BufferedValue& v)>;

// A plain record read straight from text; every error carries its position.
// Unknown members are skipped without recursion.
std::expected<void, std::string> read_record(TextReader& r, const RecordShape& shape, const TextFieldFn& field);

// A plain record held as a buffered value; errors carry no position.
std::expected<void, std::string> read_record_buffered(const BufferedValue& v, const RecordShape& shape,
                                                      const BufferedFieldFn& field);

// Reads one field value from text with a buffered field reader, adding the
// position to its error.
template <typename F>
auto read_text_field(TextReader& r, F&& reader) -> decltype(reader(std::declval<const BufferedValue&>())) {
  auto v = r.parse_value();
  if (!v) return std::unexpected(v.error());
  auto result = reader(*v);
  if (!result) return std::unexpected(r.positioned(result.error()));
  return result;
}

struct TaggedShape {
  std::string_view name;  // "SignalIn"
  std::span<const std::string_view> tags;
};

// A tagged message after its text has been read: the chosen variant and the
// other members (object form) or the elements after the tag (array form).
struct TaggedMessage {
  std::size_t variant = 0;
  bool array_form = false;
  BufferedValue::Object members;
  BufferedValue::Array elements;
};

std::expected<TaggedMessage, std::string> read_tagged_message(std::string_view text, const TaggedShape& shape);

// The chosen variant's fields from the kept members; errors carry no position.
// A variant without fields (empty shape) ignores every member.
std::expected<void, std::string> read_variant_fields(const TaggedMessage& m, const RecordShape& shape,
                                                     const BufferedFieldFn& field);

// Reads variant `Msg` (default-constructed, so defaults and nones stand for
// what is absent); `assign(msg, index, value)` fills one field.
template <typename Msg, typename F>
std::expected<Msg, std::string> read_variant(const TaggedMessage& m, std::string_view name,
                                             std::span<const FieldSpec> fields, F&& assign,
                                             bool optional_needs_element = false) {
  Msg msg{};
  const RecordShape shape{name, fields, true, optional_needs_element};
  auto r = read_variant_fields(m, shape, [&](std::size_t i, const BufferedValue& v) { return assign(msg, i, v); });
  if (!r) return std::unexpected(std::move(r.error()));
  return msg;
}

// A variant without fields: every member is ignored, but the array form
// allows no element after the tag.
template <typename Msg>
std::expected<Msg, std::string> read_unit_variant(const TaggedMessage& m, std::string_view name) {
  const RecordShape shape{name, {}, true};
  auto r = read_variant_fields(m, shape, [](std::size_t, const BufferedValue&) -> std::expected<void, std::string> {
    return {};
  });
  if (!r) return std::unexpected(std::move(r.error()));
  return Msg{};
}

}  // namespace tqv_core::records
