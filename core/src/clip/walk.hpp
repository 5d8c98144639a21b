// The host clipboard's file list turned into offer entries: folders walked
// depth-first in name order, each folder's entry before its contents, with
// at most 10,000 entries (folders included) and at most 4 GiB of files.
// Links are left out; so is anything that is neither a folder nor a regular
// file (a FIFO, socket or device would never finish reading).
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "records/file_entry.hpp"

namespace tqv_core::clip {

inline constexpr std::size_t kMaxWalkEntries = 10000;
inline constexpr std::uint64_t kMaxWalkBytes = 4294967296ULL;

struct WalkResult {
  std::vector<records::FileEntry> entries;
  std::vector<std::optional<std::filesystem::path>> paths;  // parallel; none for folders
};

// The error is "bad_path" (an item without a final name), "too_many_files",
// "too_large", or the system's text for an item or folder that cannot be
// read. Nothing of a failed walk is returned.
std::expected<WalkResult, std::string> walk_paths(const std::vector<std::filesystem::path>& paths);

// One item and, for a folder, everything below it; appends to `out` and adds
// file sizes to `total`.
std::expected<void, std::string> walk_dir(const std::filesystem::path& path, const std::string& relative,
                                          WalkResult& out, std::uint64_t& total);

// A file name as UTF-8; bytes that are not UTF-8 become U+FFFD.
std::string lossy_utf8(std::string_view name);

}  // namespace tqv_core::clip
