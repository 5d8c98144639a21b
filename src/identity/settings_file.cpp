#include "identity/settings_file.hpp"

#include <cerrno>
#include <fstream>
#include <sstream>
#include <system_error>

#include <fmt/format.h>

#include "fs/set_aside.hpp"
#include "log/log.hpp"

namespace farlin_remote_lib::identity {

FileRead<std::string> read_file_bytes(const std::filesystem::path& path) {
  std::error_code ec;
  const auto status = std::filesystem::status(path, ec);
  // A path through a plain file cannot exist: missing, like a path through no folder.
  if (ec && ec != std::errc::no_such_file_or_directory && ec != std::errc::not_a_directory) {
    return {FileState::Damaged, std::nullopt};
  }
  if (!std::filesystem::exists(status)) return {FileState::Missing, std::nullopt};
  if (!std::filesystem::is_regular_file(status)) return {FileState::Damaged, std::nullopt};
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  if (!in || !(text << in.rdbuf())) {
    // An empty file reads as a failed copy; it is damaged all the same.
    return {FileState::Damaged, std::nullopt};
  }
  return {FileState::Loaded, std::move(text).str()};
}

bool is_device_key(std::string_view key) {
  if (key.size() != 64) return false;
  for (char c : key) {
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

std::expected<void, std::string> make_way(const std::filesystem::path& file, FileState state,
                                          const SetAsideFn& set_aside, std::string_view log_target) {
  if (state != FileState::Damaged) return {};
  // The reader's error text is not logged: it may quote a value of the file.
  auto aside = set_aside ? set_aside(file) : tqv_core::fs::set_aside(file);
  if (aside) {
    TQV_WARN(log_target, "uszkodzony plik {} - odłożony jako {}", file.string(), aside->string());
    return {};
  }
  TQV_WARN(log_target, "uszkodzony plik {} - nie można go odłożyć ({}), nie zapisuję", file.string(), aside.error());
  return std::unexpected(fmt::format("uszkodzony plik {} nie został odłożony: {}", file.string(), aside.error()));
}

}  // namespace farlin_remote_lib::identity
