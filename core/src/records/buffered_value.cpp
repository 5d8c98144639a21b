/*
 * Builds the error texts that the record readers return. The type and value messages describe the
 * offending value through one visitor, which must accept every alternative of
 * BufferedValue::value, while the other messages need only a length or a key.
 */
#include "records/buffered_value.hpp"

#include <fmt/format.h>

#include "records/json_write.hpp"

namespace tqv_core::records {

// Strings are quoted in full, but arrays and objects are named by kind alone, so their contents
// never swell a message.
std::string describe_unexpected(const BufferedValue& v) {
  struct Visitor {
    std::string operator()(BufferedValue::Null) const { return "null"; }
    std::string operator()(bool b) const { return fmt::format("boolean `{}`", b); }
    std::string operator()(std::uint64_t u) const { return fmt::format("integer `{}`", u); }
    std::string operator()(std::int64_t i) const { return fmt::format("integer `{}`", i); }
    std::string operator()(double d) const {
      // Uses the JSON number writer, so the message shows the number as the records' own output
      // would.
      std::string text;
      write_f64(text, d);
      return fmt::format("floating point `{}`", text);
    }
    std::string operator()(const std::string& s) const {
      std::string text = "string ";
      write_json_string(text, s);
      return text;
    }
    std::string operator()(const BufferedValue::Array&) const { return "sequence"; }
    std::string operator()(const BufferedValue::Object&) const { return "map"; }
  };
  return std::visit(Visitor{}, v.value);
}

std::string invalid_type(const BufferedValue& found, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", describe_unexpected(found), expected);
}

// For a value of the right kind but out of range: 300 read as u8 gives "invalid value: integer
// `300`, expected u8".
std::string invalid_value(const BufferedValue& found, std::string_view expected) {
  return fmt::format("invalid value: {}, expected {}", describe_unexpected(found), expected);
}

std::string invalid_length(std::size_t len, std::string_view expected) {
  return fmt::format("invalid length {}, expected {}", len, expected);
}

std::string missing_field(std::string_view key) { return fmt::format("missing field `{}`", key); }

std::string duplicate_field(std::string_view key) { return fmt::format("duplicate field `{}`", key); }

}  // namespace tqv_core::records
