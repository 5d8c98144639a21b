// Reconnect grants that outlive an update: update-grace.json.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "records/perm.hpp"

namespace tqv_core::state {

struct GraceEntry {
  std::string from_id;
  records::Perm perm;
  uint64_t until = 0;               // Unix seconds when the grant ends
  std::optional<std::string> key;   // the viewer's device key; written as null when none

  bool operator==(const GraceEntry&) const = default;
};

// The whole text as a list of entries; the first bad entry fails the text.
std::expected<std::vector<GraceEntry>, std::string> grace_entries_from_str(std::string_view text);

// The compact file text, "[]" when empty.
std::string grace_entries_to_json(const std::vector<GraceEntry>& entries);

}  // namespace tqv_core::state
