// Semantic versions (SemVer 2.0.0) and their precedence: numeric parts as
// numbers, a pre-release below its release, build metadata ignored.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace farlin_remote_lib::updater {

struct SemVer {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string> pre;  // identifiers
  std::string build;

  static std::optional<SemVer> parse(std::string_view text);
};

// Precedence only: versions that differ in their build metadata are equal.
std::strong_ordering compare_precedence(const SemVer& a, const SemVer& b);

}  // namespace farlin_remote_lib::updater
