/*
 * Sorts the text of a failed write into a short cause by searching it for the system's own
 * messages, and builds error words and key notices from that cause. Separately, a process-wide map
 * guarded by a mutex keeps the latest failure per path. Writers report each outcome through
 * note_write, and write_failure later returns a copy of what is kept.
 */
#include "config/save_error.hpp"

#include <cerrno>
#include <map>
#include <mutex>
#include <system_error>

#include <fmt/format.h>

namespace farlin_remote_lib::config {
namespace {

bool names(std::string_view text, int err) {
  // Matches message text, not a code, so os_text must carry the system's wording in the current
  // locale; a prefix such as a file name does no harm.
  return text.find(std::system_category().message(err)) != std::string_view::npos;
}

struct Failures {
  std::mutex mutex;
  std::map<std::filesystem::path, std::string> by_file;
};

Failures& failures() {
  static Failures f;
  return f;
}

}  // namespace

std::string_view save_reason(std::string_view os_text) {
  if (names(os_text, ENOSPC) || names(os_text, EDQUOT)) return "nospace";
  if (names(os_text, EROFS)) return "readonly";
  if (names(os_text, EACCES) || names(os_text, EPERM)) return "denied";
  return "other";
}

std::string not_saved_word(const std::filesystem::path& file, std::string_view os_text) {
  return fmt::format("err.not_saved|{}|{}|{}", save_reason(os_text), file.filename().string(), os_text);
}

StorageNotice key_notice(std::string_view error) {
  StorageNotice n{"key", "identity.key", "", std::string(error)};
  constexpr std::string_view kAside = "odłożony jako ";
  // For example, "... odłożony jako identity.key.bad" gives reason "set_aside" and detail
  // "identity.key.bad"; the other branches keep the whole text as detail.
  if (auto at = error.find(kAside); at != std::string_view::npos) {
    n.reason = "set_aside";
    n.detail = std::string(error.substr(at + kAside.size()));
  } else if (error == "uszkodzony identity.key") {
    n.reason = "damaged";
  } else {
    n.reason = std::string(save_reason(error));
  }
  return n;
}

void note_write(const std::filesystem::path& file, const std::expected<void, std::string>& outcome) {
  auto& f = failures();
  std::lock_guard lock(f.mutex);
  if (outcome) f.by_file.erase(file);
  else f.by_file.insert_or_assign(file, outcome.error());
}

std::optional<std::string> write_failure(const std::filesystem::path& file) {
  auto& f = failures();
  std::lock_guard lock(f.mutex);
  if (auto it = f.by_file.find(file); it != f.by_file.end()) return it->second;
  return std::nullopt;
}

}  // namespace farlin_remote_lib::config
