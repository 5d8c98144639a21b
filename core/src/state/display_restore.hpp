// display-restore.json: the displays whose mode the host changed for a
// viewer, so that a later start can put them back.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace tqv_core::state {

// The whole text as a list of display device names.
std::expected<std::vector<std::string>, std::string> display_restore_from_str(std::string_view text);

// The compact list: ["name","name"].
std::string display_restore_to_json(const std::vector<std::string>& names);

// The list in the file; a missing, unreadable or malformed file is empty.
std::vector<std::string> read_display_restore(const std::filesystem::path& file);

// Writes the whole list; an empty list deletes the file. Failures are
// ignored.
void write_display_restore(const std::filesystem::path& file, const std::vector<std::string>& names);

// Removes every entry equal to the name and, when adding, appends it at the
// end. A non-empty list is written over the file, an empty one deletes it.
// Failures to write or delete are ignored.
void display_restore_add(const std::filesystem::path& file, std::string_view name);
void display_restore_remove(const std::filesystem::path& file, std::string_view name);

// At start: every listed display, in list order, is handed to `restore` (the
// system call and its log line) and then removed from the file, whatever
// the outcome.
void restore_listed_displays(const std::filesystem::path& file,
                             const std::function<void(const std::string& name)>& restore);

}  // namespace tqv_core::state
