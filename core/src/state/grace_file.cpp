/*
 * Carries grants over a restart: the entries go out as JSON through the atomic writer, come back
 * when the file is taken, and are then turned into a map holding the seconds each grant has left.
 */
#include "state/grace_file.hpp"

#include <algorithm>
#include <system_error>

#include "fs/atomic_write.hpp"
#include "state/text_file.hpp"

namespace tqv_core::state {

std::expected<void, std::string> write_grace_file(const std::filesystem::path& file,
                                                  const std::vector<GraceEntry>& entries) {
  return fs::write_atomic(file, grace_entries_to_json(entries), fs::Access::Owner);
}

std::vector<GraceEntry> take_grace_file(const std::filesystem::path& file) {
  auto text = read_text_file(file);
  if (!text) return {};
  std::error_code ec;
  std::filesystem::remove(file, ec);
  auto entries = grace_entries_from_str(*text);
  if (!entries) return {};
  return std::move(*entries);
}

std::map<std::string, GraceGrant> grace_grants(const std::vector<GraceEntry>& entries, uint64_t now) {
  std::map<std::string, GraceGrant> grants;
  for (const auto& e : entries) {
    // Must come before the unsigned subtraction below, which would wrap for a past entry. At now
    // 1000, until 1000 is dropped, 1050 gives 50 seconds and 5000 gives 120.
    if (e.until <= now) continue;
    grants[e.from_id] = GraceGrant{e.perm, e.key, std::min(e.until - now, kGraceSeconds)};
  }
  return grants;
}

}  // namespace tqv_core::state
