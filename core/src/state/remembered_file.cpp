/*
 * Loads and saves the remembered list, telling apart an absent file, a good list and a file that
 * cannot be used. The last is renamed, so a later save to the same path cannot replace it. If the
 * rename fails too, the result forbids saving.
 */
#include "state/remembered_file.hpp"

#include <cstdio>
#include <cerrno>
#include <system_error>

#include "fs/atomic_write.hpp"
#include "log/log.hpp"
#include "state/text_file.hpp"

namespace tqv_core::state {
namespace {

constexpr std::string_view kTarget = "tqv_core::state";

LoadedRemembered set_aside(const std::filesystem::path& file, const std::string& why) {
  const auto bad = damaged_sibling(file);
  if (std::rename(file.c_str(), bad.c_str()) != 0) {
    // errno is turned into text before the logging, whose own calls could change it.
    const std::string err = std::system_category().message(errno);
    TQV_WARN(kTarget, "zapamietane komputery: plik {} uszkodzony ({}), nie mozna go odsunac ({}) - nie zapisuje",
             file.string(), why, err);
    return LoadedRemembered{{}, false};
  }
  TQV_WARN(kTarget, "zapamietane komputery: plik {} uszkodzony ({}) - przeniesiony do {}", file.string(), why,
           bad.string());
  return LoadedRemembered{};
}

}  // namespace

std::filesystem::path damaged_sibling(const std::filesystem::path& file) {
  // The suffix goes after the whole name, so list.json becomes list.json.bad in the same
  // directory, and the rename never crosses file systems.
  auto bad = file;
  bad += ".bad";
  return bad;
}

LoadedRemembered load_remembered_file(const std::filesystem::path& file) {
  auto text = read_text_file(file);
  if (!text) {
    // Absence is no damage: the list is empty and saving stays allowed. Other read failures, such
    // as a denied permission, are handled like a bad text.
    if (text.error().kind == ReadFailure::Missing) return LoadedRemembered{};
    return set_aside(file, text.error().text);
  }
  auto list = trusted_list_from_str(*text);
  if (!list) return set_aside(file, list.error());
  return LoadedRemembered{std::move(*list), true};
}

std::expected<void, std::string> save_remembered_file(const std::filesystem::path& file,
                                                      const std::vector<TrustedRef>& sorted) {
  return fs::write_atomic(file, trusted_list_to_json(sorted), fs::Access::Owner);
}

}  // namespace tqv_core::state
