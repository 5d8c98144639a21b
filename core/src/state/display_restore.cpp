/*
 * Keeps a list of display names in a JSON file, where having no file means an empty list. Adding
 * and removing both read the whole file, change the list in memory and write it back. The start-up
 * pass walks the list and takes off each name once it has been handled.
 */
#include "state/display_restore.hpp"

#include <algorithm>
#include <fstream>
#include <sstream>
#include <system_error>

#include "fs/atomic_write.hpp"
#include "records/fields.hpp"
#include "records/record_reader.hpp"
#include "records/json_write.hpp"
#include "state/list_reader.hpp"

namespace tqv_core::state {
namespace {

std::optional<std::string> read_text(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream s;
  // An empty file sets the fail bit on s, not on in, so it yields an empty text rather than none.
  s << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return std::move(s).str();
}

// Erasing first keeps a name from being listed twice and moves a repeated one to the end: adding
// "B" to ["B","A"] gives ["A","B"].
void update(const std::filesystem::path& file, std::string_view name, bool add) {
  auto names = read_display_restore(file);
  std::erase(names, name);
  if (add) names.emplace_back(name);
  write_display_restore(file, names);
}

}  // namespace

std::expected<std::vector<std::string>, std::string> display_restore_from_str(std::string_view text) {
  std::vector<std::string> names;
  auto read = read_sequence_text(text, [&](records::TextReader& r) -> std::expected<void, std::string> {
    auto v = records::read_text_field(r, records::read_str_field);
    if (!v) return std::unexpected(v.error());
    names.push_back(std::move(*v));
    return {};
  });
  if (!read) return std::unexpected(read.error());
  return names;
}

std::string display_restore_to_json(const std::vector<std::string>& names) {
  std::string out = "[";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) out.push_back(',');
    records::write_json_string(out, names[i]);
  }
  out.push_back(']');
  return out;
}

std::vector<std::string> read_display_restore(const std::filesystem::path& file) {
  const auto text = read_text(file);
  if (!text) return {};
  auto names = display_restore_from_str(*text);
  if (!names) return {};
  return std::move(*names);
}

void write_display_restore(const std::filesystem::path& file, const std::vector<std::string>& names) {
  if (names.empty()) {
    std::error_code ec;
    // The error_code overload does not throw, so a file that is already gone is no problem.
    std::filesystem::remove(file, ec);
    return;
  }
  (void)fs::write_atomic(file, display_restore_to_json(names));
}

void display_restore_add(const std::filesystem::path& file, std::string_view name) { update(file, name, true); }

void display_restore_remove(const std::filesystem::path& file, std::string_view name) { update(file, name, false); }

void restore_listed_displays(const std::filesystem::path& file,
                             const std::function<void(const std::string& name)>& restore) {
  // The loop runs over a list read once, so rewriting the file inside it is harmless. With
  // ["A","B"] the file holds ["B"] after the first step and is deleted after the second; if the
  // process dies in between, the next start still finds "B".
  for (const auto& name : read_display_restore(file)) {
    restore(name);
    display_restore_remove(file, name);
  }
}

}  // namespace tqv_core::state
