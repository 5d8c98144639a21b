// What the settings and identity files share: reading a file under the
// strict rules into one of three states, and making way for a rewrite.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "records/record_reader.hpp"
#include "records/text_reader.hpp"

namespace farlin_remote_lib::identity {

enum class FileState {
  Missing,  // no file: replaced silently
  Loaded,
  Damaged,  // exists, but unreadable or against the rules
};

template <typename T>
struct FileRead {
  FileState state = FileState::Missing;
  std::optional<T> value;  // Loaded only
};

// The file's bytes, or Missing, or Damaged when it exists but cannot be read.
FileRead<std::string> read_file_bytes(const std::filesystem::path& path);

// Reads one field's value at the reader's place into `dst`.
template <typename T, typename Reader>
std::expected<void, std::string> read_into(tqv_core::records::TextReader& r, T& dst, Reader&& reader) {
  auto v = tqv_core::records::read_text_field(r, reader);
  if (!v) return std::unexpected(std::move(v.error()));
  dst = std::move(*v);
  return {};
}

// Exactly 64 characters, each 0-9, a-f or A-F.
bool is_device_key(std::string_view key);

// Moves a file aside ("<name>.bad-<unix secs>"): the new name or the
// system's error text.
using SetAsideFn = std::function<std::expected<std::filesystem::path, std::string>(const std::filesystem::path&)>;

// Before a settings file is written: a damaged one is set aside with a
// warning so that its bytes survive. When that is refused the file must not
// be written; the error says so.
std::expected<void, std::string> make_way(const std::filesystem::path& file, FileState state,
                                          const SetAsideFn& set_aside, std::string_view log_target);

}  // namespace farlin_remote_lib::identity
