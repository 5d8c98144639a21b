// The host's remembered computers: viewers let in without asking, with the
// permissions stored for them, while they present the same device key.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "records/perm.hpp"

namespace tqv_core::state {

struct Trusted {
  std::string from_id;
  std::string name;
  std::optional<std::string> alias;  // written as null when none
  records::Perm perm;
  uint64_t since = 0;                   // Unix seconds when remembered
  std::optional<std::string> pub_key;   // left out when none

  bool operator==(const Trusted&) const = default;
};

using TrustedRef = std::reference_wrapper<const Trusted>;

// The whole text as a list of records, each an object or an array of the
// field values; the first bad record fails the whole text.
std::expected<std::vector<Trusted>, std::string> trusted_list_from_str(std::string_view text);

// The file's text: pretty-printed with a two-space indent, "[]" when empty,
// no line break at the end.
std::string trusted_list_to_json(const std::vector<TrustedRef>& records);

}  // namespace tqv_core::state
