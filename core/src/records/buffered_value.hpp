// A JSON value as the reader holds it while a record is taken apart: objects
// keep their members in document order, repeated keys included, so that the
// record readers can see duplicates and the tag wherever it stands.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace tqv_core::records {

struct BufferedMember;

struct BufferedValue {
  using Null = std::monostate;
  using Array = std::vector<BufferedValue>;
  using Member = BufferedMember;
  using Object = std::vector<BufferedMember>;

  std::variant<Null, bool, std::uint64_t, std::int64_t, double, std::string, Array, Object> value;

  bool is_null() const { return std::holds_alternative<Null>(value); }
  template <typename T>
  const T* get_if() const {
    return std::get_if<T>(&value);
  }
};

// One member of an object: its key and value, as std::pair would hold them
// (a pair of an incomplete type is not allowed here).
struct BufferedMember {
  std::string first;
  BufferedValue second;
};

// What the reader found, in the words of its error messages: "boolean `true`",
// "integer `5`", "floating point `1.5`", "string \"x\"", "null", "sequence", "map".
std::string describe_unexpected(const BufferedValue& v);

// "invalid type: {found}, expected {expected}" and its siblings.
std::string invalid_type(const BufferedValue& found, std::string_view expected);
std::string invalid_value(const BufferedValue& found, std::string_view expected);
std::string invalid_length(std::size_t len, std::string_view expected);
std::string missing_field(std::string_view key);
std::string duplicate_field(std::string_view key);

}  // namespace tqv_core::records
