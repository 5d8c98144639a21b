// One trust file: a JSON object mapping an id to a text (a pinned key or an
// alias), read whole at every use.
#pragma once

#include <expected>
#include <filesystem>
#include <map>
#include <string>

namespace farlin_remote_lib::trust {

using TrustMap = std::map<std::string, std::string>;

enum class TrustFileState {
  Missing,
  Usable,
  Unusable,  // exists, but unreadable, not JSON, or not an object of texts
};

struct TrustFile {
  TrustFileState state = TrustFileState::Missing;
  TrustMap entries;  // empty unless usable
};

TrustFile read_trust_file(const std::filesystem::path& path);

}  // namespace farlin_remote_lib::trust
