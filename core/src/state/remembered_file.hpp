// Loading and saving the host's remembered-computers file.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "state/trusted.hpp"

namespace tqv_core::state {

struct LoadedRemembered {
  std::vector<Trusted> records;
  // False when a damaged file could not be moved aside: saving to this path
  // would destroy the only copy of its grants, so the caller keeps the path
  // unknown.
  bool may_save = true;
};

// The records of the file. A missing file is an empty list. A file that
// exists but cannot be read or does not read as a list is moved aside to
// the sibling "<name>.bad" with a warning, and the list is empty.
LoadedRemembered load_remembered_file(const std::filesystem::path& file);

// The ".bad" sibling a damaged file is moved to.
std::filesystem::path damaged_sibling(const std::filesystem::path& file);

// Writes the records (already in from_id order) through the atomic writer,
// owner-only; the system's error text on failure.
std::expected<void, std::string> save_remembered_file(const std::filesystem::path& file,
                                                      const std::vector<TrustedRef>& sorted);

}  // namespace tqv_core::state
