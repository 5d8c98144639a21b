// What the user is told about a settings file that could not be written:
// which file and why, in words the pages translate.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace farlin_remote_lib::config {

// The system's error text of a failed write as the pages name the cause:
// "nospace" (disk or quota full), "readonly", "denied", or "other".
std::string_view save_reason(std::string_view os_text);

// The error word of a command whose change could not be written:
// "err.not_saved|<reason>|<file name>|<the system's text>".
std::string not_saved_word(const std::filesystem::path& file, std::string_view os_text);

// A file whose trouble the main window shows: what it costs ("id": the
// device's ID is temporary; "key": the identity key is temporary;
// "settings": the last change was not saved), the file's name, the cause
// (a save_reason, or for the key "set_aside" and "damaged") and a detail
// (the set-aside name, or the system's text).
struct StorageNotice {
  std::string kind;
  std::string file;
  std::string reason;
  std::string detail;
  bool operator==(const StorageNotice&) const = default;
};

// The notice of an identity key that could not be loaded or stored, from
// the key loader's error text.
StorageNotice key_notice(std::string_view error);

// The last write of each settings file in this run: its failure is kept
// until a later write of the same file succeeds.
void note_write(const std::filesystem::path& file, const std::expected<void, std::string>& outcome);
// The system's text of the kept failure of `file`, if any.
std::optional<std::string> write_failure(const std::filesystem::path& file);

}  // namespace farlin_remote_lib::config
