#include "records/record_reader.hpp"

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

std::ptrdiff_t find_field(const RecordShape& shape, std::string_view key) {
  for (std::size_t i = 0; i < shape.fields.size(); ++i) {
    if (shape.fields[i].key == key) return static_cast<std::ptrdiff_t>(i);
  }
  return -1;
}

const std::string_view* first_missing_required(const RecordShape& shape, const std::vector<bool>& seen) {
  for (std::size_t i = 0; i < shape.fields.size(); ++i) {
    if (!seen[i] && shape.fields[i].presence == Presence::required) return &shape.fields[i].key;
  }
  return nullptr;
}

std::expected<void, std::string> fields_from_members(const BufferedValue::Object& members, const RecordShape& shape,
                                                     const BufferedFieldFn& field) {
  std::vector<bool> seen(shape.fields.size(), false);
  for (const auto& [key, value] : members) {
    const auto idx = find_field(shape, key);
    if (idx < 0) continue;
    const auto i = static_cast<std::size_t>(idx);
    if (seen[i]) return std::unexpected(duplicate_field(key));
    seen[i] = true;
    if (auto r = field(i, value); !r) return r;
  }
  if (const auto* key = first_missing_required(shape, seen)) return std::unexpected(missing_field(*key));
  return {};
}

std::expected<void, std::string> fields_from_elements(const BufferedValue::Array& elements, const RecordShape& shape,
                                                      const BufferedFieldFn& field) {
  const std::size_t n = shape.fields.size();
  for (std::size_t i = 0; i < n && i < elements.size(); ++i) {
    if (auto r = field(i, elements[i]); !r) return r;
  }
  if (elements.size() < n) {
    const std::size_t missing = first_needed(shape, elements.size());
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
    auto v = r.parse_value();
    if (!v) return std::unexpected(v.error());
    return std::unexpected(r.positioned(invalid_type(*v, "variant identifier")));
  }
  auto s = r.parse_string();
  if (!s) return std::unexpected(s.error());
  for (std::size_t i = 0; i < shape.tags.size(); ++i) {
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

std::expected<void, std::string> read_record(TextReader& r, const RecordShape& shape, const TextFieldFn& field) {
  r.skip_ws();
  const int c = r.peek();
  if (c == '{') {
    if (auto e = r.enter(); !e) return e;
    std::vector<bool> seen(shape.fields.size(), false);
    r.skip_ws();
    bool first = true;
    while (true) {
      r.skip_ws();
      if (first && r.peek() == '}') {
        r.bump();
        break;
      }
      first = false;
      if (r.peek() != '"') return std::unexpected(r.eof_or("EOF while parsing an object", "key must be a string"));
      auto key = r.parse_string();
      if (!key) return std::unexpected(key.error());
      r.skip_ws();
      if (r.peek() != ':') return std::unexpected(r.eof_or("EOF while parsing an object", "expected `:`"));
      r.bump();
      const auto idx = find_field(shape, *key);
      if (idx < 0) {
        if (auto s = r.skip_value(); !s) return s;
      } else {
        const auto i = static_cast<std::size_t>(idx);
        if (seen[i]) return std::unexpected(r.positioned(duplicate_field(*key)));
        seen[i] = true;
        if (auto f = field(i, r); !f) return f;
      }
      r.skip_ws();
      const int n = r.peek();
      if (n == ',') {
        r.bump();
        r.skip_ws();
        if (r.peek() == '}') return std::unexpected(r.positioned("trailing comma", true));
        continue;
      }
      if (n == '}') {
        r.bump();
        break;
      }
      return std::unexpected(r.eof_or("EOF while parsing an object", "expected `,` or `}`"));
    }
    r.leave();
    if (const auto* key = first_missing_required(shape, seen)) {
      return std::unexpected(r.positioned(missing_field(*key)));
    }
    return {};
  }
  if (c == '[') {
    if (auto e = r.enter(); !e) return e;
    const std::size_t n = shape.fields.size();
    std::size_t given = 0;
    r.skip_ws();
    if (r.peek() != ']') {
      while (given < n) {
        if (auto f = field(given, r); !f) return f;
        ++given;
        r.skip_ws();
        const int sep = r.peek();
        if (sep == ',') {
          r.bump();
          r.skip_ws();
          if (r.peek() == ']') return std::unexpected(r.positioned("trailing comma", true));
          if (given == n) return std::unexpected(r.positioned("trailing characters", true));
          continue;
        }
        if (sep == ']') break;
        return std::unexpected(r.eof_or("EOF while parsing a list", "expected `,` or `]`"));
      }
    }
    r.skip_ws();
    if (r.peek() != ']') return std::unexpected(r.positioned("trailing characters", true));
    r.bump();
    r.leave();
    if (given < n) {
      const std::size_t missing = first_needed(shape, given);
      if (missing < n) return std::unexpected(r.positioned(invalid_length(missing, count_text(shape))));
    }
    return {};
  }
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

std::expected<TaggedMessage, std::string> read_tagged_message(std::string_view text, const TaggedShape& shape) {
  TextReader r(text);
  TaggedMessage m;
  r.skip_ws();
  const int c = r.peek();
  if (c == '{') {
    if (auto e = r.enter(); !e) return std::unexpected(e.error());
    bool have_tag = false;
    r.skip_ws();
    bool first = true;
    while (true) {
      r.skip_ws();
      if (first && r.peek() == '}') {
        r.bump();
        break;
      }
      first = false;
      if (r.peek() != '"') return std::unexpected(r.eof_or("EOF while parsing an object", "key must be a string"));
      auto key = r.parse_string();
      if (!key) return std::unexpected(key.error());
      r.skip_ws();
      if (r.peek() != ':') return std::unexpected(r.eof_or("EOF while parsing an object", "expected `:`"));
      r.bump();
      if (*key == "t") {
        if (have_tag) return std::unexpected(r.positioned(duplicate_field("t")));
        auto tag = read_tag(r, shape);
        if (!tag) return std::unexpected(tag.error());
        m.variant = *tag;
        have_tag = true;
      } else {
        auto v = r.parse_value();
        if (!v) return std::unexpected(v.error());
        m.members.push_back({std::move(*key), std::move(*v)});
      }
      r.skip_ws();
      const int n = r.peek();
      if (n == ',') {
        r.bump();
        r.skip_ws();
        if (r.peek() == '}') return std::unexpected(r.positioned("trailing comma", true));
        continue;
      }
      if (n == '}') {
        r.bump();
        break;
      }
      return std::unexpected(r.eof_or("EOF while parsing an object", "expected `,` or `}`"));
    }
    r.leave();
    if (!have_tag) return std::unexpected(r.positioned(missing_field("t")));
  } else if (c == '[') {
    if (auto e = r.enter(); !e) return std::unexpected(e.error());
    m.array_form = true;
    r.skip_ws();
    if (r.peek() == ']') {
      r.bump();
      return std::unexpected(r.positioned(missing_field("t")));
    }
    auto tag = read_tag(r, shape);
    if (!tag) return std::unexpected(tag.error());
    m.variant = *tag;
    while (true) {
      r.skip_ws();
      const int n = r.peek();
      if (n == ']') {
        r.bump();
        break;
      }
      if (n != ',') return std::unexpected(r.eof_or("EOF while parsing a list", "expected `,` or `]`"));
      r.bump();
      r.skip_ws();
      if (r.peek() == ']') return std::unexpected(r.positioned("trailing comma", true));
      auto v = r.parse_value();
      if (!v) return std::unexpected(v.error());
      m.elements.push_back(std::move(*v));
    }
    r.leave();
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
  if (shape.fields.empty()) return {};
  return fields_from_members(m.members, shape, field);
}

}  // namespace tqv_core::records
