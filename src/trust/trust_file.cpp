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
  if (!in || !(text << in.rdbuf())) return {TrustFileState::Unusable, {}};
  auto value = nlohmann::json::parse(text.str(), nullptr, false);
  if (!value.is_object()) return {TrustFileState::Unusable, {}};
  TrustFile file{TrustFileState::Usable, {}};
  for (const auto& [key, item] : value.items()) {
    if (!item.is_string()) return {TrustFileState::Unusable, {}};
    file.entries[key] = item.get<std::string>();
  }
  return file;
}

std::expected<std::filesystem::path, std::string> set_aside(const std::filesystem::path& path) {
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  for (int n = 0; n < 100; ++n) {
    std::filesystem::path aside = path;
    aside += ".bad-" + std::to_string(secs) + (n ? "-" + std::to_string(n) : "");
    std::error_code ec;
    if (std::filesystem::exists(aside, ec) || ec) continue;
    if (::rename(path.c_str(), aside.c_str()) != 0) return std::unexpected(std::system_category().message(errno));
    return aside;
  }
  return std::unexpected(std::system_category().message(EEXIST));
}

}  // namespace farlin_remote_lib::trust
