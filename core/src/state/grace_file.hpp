// update-grace.json: writing the grants before an update and taking them
// back after the restart.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "state/grace.hpp"

namespace tqv_core::state {

// A grant never runs longer than this after the restart.
inline constexpr uint64_t kGraceSeconds = 120;

// Writes the entries through the atomic writer, owner-only.
std::expected<void, std::string> write_grace_file(const std::filesystem::path& file,
                                                  const std::vector<GraceEntry>& entries);

// The entries of the file, which is deleted before its text is read so a
// grant is used at most once. An unreadable file gives nothing and stays; a
// text that does not read gives nothing.
std::vector<GraceEntry> take_grace_file(const std::filesystem::path& file);

struct GraceGrant {
  records::Perm perm;
  std::optional<std::string> key;
  uint64_t seconds = 0;  // from now
};

// The grants of the entries still running at `now` (until > now), each for
// min(until - now, 120) seconds, keyed by from_id; of two entries for one
// from_id the later stays.
std::map<std::string, GraceGrant> grace_grants(const std::vector<GraceEntry>& entries, uint64_t now);

}  // namespace tqv_core::state
