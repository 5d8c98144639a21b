/*
 * Reads a trust file into a map and sorts the result into missing, usable or unusable; one member
 * that is not a text discards all entries.
 */
#include "trust/trust_file.hpp"

#include <cerrno>
#include <chrono>
#include <fstream>
#include <sstream>
#include <system_error>

#include <nlohmann/json.hpp>
#include <stdio.h>

namespace farlin_remote_lib::trust {

TrustFile read_trust_file(const std::filesystem::path& path) {
  std::error_code ec;
  auto status = std::filesystem::status(path, ec);
  if (ec || !std::filesystem::exists(status)) {
    return {ec && ec != std::errc::no_such_file_or_directory ? TrustFileState::Unusable : TrustFileState::Missing, {}};
  }
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  // An empty file ends here too, because inserting no characters sets the stream's fail bit.
  if (!in || !(text << in.rdbuf())) return {TrustFileState::Unusable, {}};
  auto value = nlohmann::json::parse(text.str(), nullptr, false);
  // With exceptions turned off, a parse error yields a discarded value, which is not an object.
  if (!value.is_object()) return {TrustFileState::Unusable, {}};
  TrustFile file{TrustFileState::Usable, {}};
  for (const auto& [key, item] : value.items()) {
    if (!item.is_string()) return {TrustFileState::Unusable, {}};
    file.entries[key] = item.get<std::string>();
  }
  return file;
}

}  // namespace farlin_remote_lib::trust
