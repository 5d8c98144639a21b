/*
 * Turns an offer's file list into sizes and disk paths, keeping any duplicates.
 */
#include "order/file_selection.hpp"

#include "order/safe_relative_path.hpp"

namespace tqv_core::order {

std::vector<std::pair<std::string, uint64_t>> collect_file_sizes(const std::vector<records::FileEntry>& entries) {
  std::vector<std::pair<std::string, uint64_t>> out;
  for (const auto& e : entries) {
    if (!e.dir) out.emplace_back(e.path, e.size);
  }
  return out;
}

std::vector<std::filesystem::path> collect_top_level_paths(const std::vector<records::FileEntry>& entries,
                                                           const std::filesystem::path& offer_folder) {
  std::vector<std::filesystem::path> out;
  for (const auto& e : entries) {
    // Of "a", "a/b" and "c.txt", only "a" and "c.txt" get past this line.
    if (e.path.find('/') != std::string::npos) continue;
    // A name that fails the check, such as "..", drops out without an error, so callers can't
    // match results to entries by position.
    if (auto rel = safe_relative_path(e.path)) out.push_back(offer_folder / *rel);
  }
  return out;
}

}  // namespace tqv_core::order
