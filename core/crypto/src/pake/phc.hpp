// The PHC string format of password hashes:
//   $<id>[$v=<version>][$<name>=<value>(,<name>=<value>)*][$<salt>[$<hash>]]
// Salt and hash use the standard base64 alphabet without padding.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tqv_crypto::pake {

struct PhcString {
  std::string algorithm;
  std::optional<uint32_t> version;
  std::vector<std::pair<std::string, std::string>> params;  // in written order
  std::optional<std::string> salt;  // as written (base64 text)
  std::optional<std::vector<uint8_t>> hash;

  const std::string* param(std::string_view name) const;
};

std::expected<PhcString, std::string> parse_phc(std::string_view text);
std::string format_phc(const PhcString& phc);

// A PHC decimal: digits only, no leading zero, fits 32 bits.
std::optional<uint32_t> phc_decimal(std::string_view text);

}  // namespace tqv_crypto::pake
