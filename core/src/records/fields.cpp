/*
 * Converts buffered JSON values into typed fields and writes typed fields back as JSON text. A
 * mismatch comes back as an error string in the Read result. The optional readers turn null into
 * an empty optional and leave everything else to the plain reader, so both report the same errors.
 * The unsigned readers share one range check, done before any narrowing. Each writer asks the
 * ObjectWriter for the key and appends the value to the string it gets back, so nothing may be
 * written between the two.
 */
#include "records/fields.hpp"

#include "records/record_reader.hpp"

#include <charconv>
#include <limits>

namespace tqv_core::records {
namespace {

// Unsigned integers up to `max`; negative integers are out of range, every
// other kind is of the wrong type.
Read<std::uint64_t> read_unsigned(const BufferedValue& v, std::uint64_t max, std::string_view name) {
  // An integer may be held in either the unsigned or the signed alternative, so both are tried. A
  // double is refused even when it is whole: 5.0 is a wrong type here.
  if (const auto* u = v.get_if<std::uint64_t>()) {
    if (*u > max) return std::unexpected(invalid_value(v, name));
    return *u;
  }
  if (const auto* i = v.get_if<std::int64_t>()) {
    // The sign is tested before the cast, because -1 would turn into 2^64 - 1 and pass the check
    // when max is the full u64 range.
    if (*i < 0 || static_cast<std::uint64_t>(*i) > max) return std::unexpected(invalid_value(v, name));
    return static_cast<std::uint64_t>(*i);
  }
  return std::unexpected(invalid_type(v, name));
}

void append_uint(std::string& out, std::uint64_t v) {
  // The largest 64-bit value has 20 digits, so to_chars always fits and its error code needs no
  // check. It writes no NUL; r.ptr marks the end.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

}  // namespace

Read<std::string> read_str_field(const BufferedValue& v) {
  if (const auto* s = v.get_if<std::string>()) return *s;
  return std::unexpected(invalid_type(v, "a string"));
}

Read<std::optional<std::string>> read_opt_str_field(const BufferedValue& v) {
  if (v.is_null()) return std::nullopt;
  auto s = read_str_field(v);
  if (!s) return std::unexpected(s.error());
  return std::optional<std::string>(std::move(*s));
}

Read<bool> read_bool_field(const BufferedValue& v) {
  if (const auto* b = v.get_if<bool>()) return *b;
  return std::unexpected(invalid_type(v, "a boolean"));
}

Read<std::optional<bool>> read_opt_bool_field(const BufferedValue& v) {
  if (v.is_null()) return std::nullopt;
  auto b = read_bool_field(v);
  if (!b) return std::unexpected(b.error());
  return std::optional<bool>(*b);
}

Read<std::uint8_t> read_u8_field(const BufferedValue& v) {
  auto u = read_unsigned(v, std::numeric_limits<std::uint8_t>::max(), "u8");
  if (!u) return std::unexpected(u.error());
  // Lossless, since read_unsigned has already refused anything above 255.
  return static_cast<std::uint8_t>(*u);
}

Read<std::uint32_t> read_u32_field(const BufferedValue& v) {
  auto u = read_unsigned(v, std::numeric_limits<std::uint32_t>::max(), "u32");
  if (!u) return std::unexpected(u.error());
  return static_cast<std::uint32_t>(*u);
}

Read<std::optional<std::uint32_t>> read_opt_u32_field(const BufferedValue& v) {
  if (v.is_null()) return std::nullopt;
  auto u = read_u32_field(v);
  if (!u) return std::unexpected(u.error());
  return std::optional<std::uint32_t>(*u);
}

Read<std::uint64_t> read_u64_field(const BufferedValue& v) {
  // With the full range as max, only negative integers can fail as out of range.
  return read_unsigned(v, std::numeric_limits<std::uint64_t>::max(), "u64");
}

Read<std::optional<std::uint64_t>> read_opt_u64_field(const BufferedValue& v) {
  if (v.is_null()) return std::nullopt;
  auto u = read_u64_field(v);
  if (!u) return std::unexpected(u.error());
  return std::optional<std::uint64_t>(*u);
}

Read<double> read_f64_field(const BufferedValue& v) {
  if (const auto* d = v.get_if<double>()) return *d;
  // Integers are accepted too, so 2 reads as 2.0. Above 2^53 not every integer has an exact
  // double, and the result may be rounded.
  if (const auto* u = v.get_if<std::uint64_t>()) return static_cast<double>(*u);
  if (const auto* i = v.get_if<std::int64_t>()) return static_cast<double>(*i);
  return std::unexpected(invalid_type(v, "f64"));
}

Read<std::optional<double>> read_opt_f64_field(const BufferedValue& v) {
  if (v.is_null()) return std::nullopt;
  auto d = read_f64_field(v);
  if (!d) return std::unexpected(d.error());
  return std::optional<double>(*d);
}

// All or nothing: the first element that is not a string fails the whole list, and the error
// describes that element without its position. An empty array gives an empty list, but null is
// refused.
Read<std::vector<std::string>> read_str_list_field(const BufferedValue& v) {
  const auto* arr = v.get_if<BufferedValue::Array>();
  if (!arr) return std::unexpected(invalid_type(v, "a sequence"));
  std::vector<std::string> out;
  out.reserve(arr->size());
  for (const auto& e : *arr) {
    auto s = read_str_field(e);
    if (!s) return std::unexpected(s.error());
    out.push_back(std::move(*s));
  }
  return out;
}

// With the names {"a", "b"}, both "b" and {"b":null} give 1. The comparison is exact, including
// case, and an unmatched name is an error that is built from the whole list.
Read<std::size_t> read_named_value(const BufferedValue& v, std::span<const std::string_view> names) {
  const std::string* name = v.get_if<std::string>();
  if (!name) {
    const auto* obj = v.get_if<BufferedValue::Object>();
    if (!obj) return std::unexpected(invalid_type(v, "string or map"));
    // Objects keep repeated keys, so {"a":null,"a":null} counts as two members and is refused, as
    // is {}.
    if (obj->size() != 1) return std::unexpected(invalid_value(v, "map with a single key"));
    const BufferedValue& unit = obj->front().second;
    const auto* inner = unit.get_if<BufferedValue::Object>();
    if (!unit.is_null() && !(inner && inner->empty())) return std::unexpected(invalid_type(unit, "unit"));
    // Points into v, which outlives the search, so the key is not copied.
    name = &obj->front().first;
  }
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == *name) return i;
  }
  return std::unexpected(unknown_variant(*name, names));
}

// Calls itself for each element and member, so the recursion goes as deep as the value is nested.
JsonValue to_json_value(const BufferedValue& v) {
  struct Visitor {
    JsonValue operator()(BufferedValue::Null) const { return nullptr; }
    JsonValue operator()(bool b) const { return b; }
    JsonValue operator()(std::uint64_t u) const { return u; }
    JsonValue operator()(std::int64_t i) const { return i; }
    JsonValue operator()(double d) const { return d; }
    JsonValue operator()(const std::string& s) const { return s; }
    JsonValue operator()(const BufferedValue::Array& a) const {
      // Starting from an explicit array keeps an empty one an array; the object case below does
      // the same.
      JsonValue out = JsonValue::array();
      for (const auto& e : a) out.push_back(to_json_value(e));
      return out;
    }
    JsonValue operator()(const BufferedValue::Object& o) const {
      JsonValue out = JsonValue::object();
      for (const auto& [k, e] : o) out[k] = to_json_value(e);  // the last of a repeated key wins
      return out;
    }
  };
  return std::visit(Visitor{}, v.value);
}

void write_str_field(ObjectWriter& w, std::string_view key, std::string_view value) {
  write_json_string(w.key(key), value);
}

void write_bool_field(ObjectWriter& w, std::string_view key, bool value) { w.key(key) += value ? "true" : "false"; }

// An empty optional still writes its key, with null as the value. A caller that wants the key left
// out has to test the optional itself, as BinMsg::serialize does.
void write_opt_str_field(ObjectWriter& w, std::string_view key, const std::optional<std::string>& value) {
  std::string& out = w.key(key);
  if (value) {
    write_json_string(out, *value);
  } else {
    out += "null";
  }
}

void write_u32_field(ObjectWriter& w, std::string_view key, std::uint32_t value) { append_uint(w.key(key), value); }

void write_u64_field(ObjectWriter& w, std::string_view key, std::uint64_t value) { append_uint(w.key(key), value); }

void write_value_field(ObjectWriter& w, std::string_view key, const JsonValue& value) {
  write_value(w.key(key), value);
}

}  // namespace tqv_core::records
