// Selections over the file list of an offer.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "records/file_entry.hpp"

namespace tqv_core::order {

// Path and size of every entry that is not a folder, in list order.
std::vector<std::pair<std::string, uint64_t>> collect_file_sizes(const std::vector<records::FileEntry>& entries);

// For each top-level item (a path without "/"), file or folder, that passes
// safe_relative_path: the offer folder joined with it, in list order.
std::vector<std::filesystem::path> collect_top_level_paths(const std::vector<records::FileEntry>& entries,
                                                           const std::filesystem::path& offer_folder);

}  // namespace tqv_core::order
