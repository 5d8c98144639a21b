// The shared field readers (one buffered value in, the typed value or the
// reader's error out) and the compact field writers used by every record.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "records/buffered_value.hpp"
#include "records/json_write.hpp"

namespace tqv_core::records {

template <typename T>
using Read = std::expected<T, std::string>;

Read<std::string> read_str_field(const BufferedValue& v);
Read<std::optional<std::string>> read_opt_str_field(const BufferedValue& v);
Read<bool> read_bool_field(const BufferedValue& v);
Read<std::optional<bool>> read_opt_bool_field(const BufferedValue& v);
Read<std::uint8_t> read_u8_field(const BufferedValue& v);
Read<std::uint32_t> read_u32_field(const BufferedValue& v);
Read<std::optional<std::uint32_t>> read_opt_u32_field(const BufferedValue& v);
Read<std::uint64_t> read_u64_field(const BufferedValue& v);
Read<std::optional<std::uint64_t>> read_opt_u64_field(const BufferedValue& v);
Read<double> read_f64_field(const BufferedValue& v);
Read<std::optional<double>> read_opt_f64_field(const BufferedValue& v);
Read<std::vector<std::string>> read_str_list_field(const BufferedValue& v);
// The position of the name among `names`: a string, or an object with one
// member whose key is the name and whose value is null or {}.
Read<std::size_t> read_named_value(const BufferedValue& v, std::span<const std::string_view> names);

// Any JSON value as the core keeps it: objects ordered by key, the last of a
// repeated key kept, numbers of the same kind.
JsonValue to_json_value(const BufferedValue& v);

void write_str_field(ObjectWriter& w, std::string_view key, std::string_view value);
void write_bool_field(ObjectWriter& w, std::string_view key, bool value);
void write_opt_str_field(ObjectWriter& w, std::string_view key, const std::optional<std::string>& value);
void write_u32_field(ObjectWriter& w, std::string_view key, std::uint32_t value);
void write_u64_field(ObjectWriter& w, std::string_view key, std::uint64_t value);
void write_value_field(ObjectWriter& w, std::string_view key, const JsonValue& value);

}  // namespace tqv_core::records

namespace tqv_core::records {

// Reads one field into `dst` with one of the readers above.
template <typename T, typename F>
std::expected<void, std::string> assign_field(T& dst, F&& reader, const BufferedValue& v) {
  auto r = reader(v);
  if (!r) return std::unexpected(std::move(r.error()));
  dst = std::move(*r);
  return {};
}

}  // namespace tqv_core::records
