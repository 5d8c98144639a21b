/*
 * Checks an offered path twice, first as text split at "/" and then as the filesystem path built
 * from the parts. A failed check rejects the whole path; nothing is repaired.
 */
#include "order/safe_relative_path.hpp"

namespace tqv_core::order {

std::optional<std::filesystem::path> safe_relative_path(std::string_view offered) {
  if (offered.empty() || offered.size() > kMaxOfferedPathBytes) return std::nullopt;
  // The explicit length 3 keeps the NUL in the set; without it the literal would end after the
  // colon.
  if (offered.find_first_of(std::string_view("\\:\0", 3)) != std::string_view::npos) return std::nullopt;
  std::filesystem::path result;
  std::size_t start = 0;
  while (true) {
    const auto slash = offered.find('/', start);
    const auto part = offered.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    // An empty part means a leading, trailing or doubled slash, as in "/a", "a/" or "a//b".
    if (part.empty() || part == "." || part == "..") return std::nullopt;
    result /= std::filesystem::path(part);
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  // Read it back: only plain names, no root.
  if (result.has_root_path() || !result.is_relative()) return std::nullopt;
  for (const auto& component : result) {
    if (component.empty() || component == "." || component == ".." || component.has_root_path()) return std::nullopt;
  }
  return result;
}

}  // namespace tqv_core::order
