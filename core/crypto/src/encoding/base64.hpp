// Unpadded base64, as every key, signature, key-exchange message, salt and
// confirmation of the system travels. The decoder is strict (no padding, no
// stray bits in the last symbol) and its error texts are part of the protocol:
// the viewer returns them to its pages.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tqv_crypto::encoding {

enum class Alphabet {
  UrlSafe,   // A-Z a-z 0-9 - _ : the system's own texts
  Standard,  // A-Z a-z 0-9 + / : inside PHC password-hash strings only
};

std::string base64_encode(std::span<const uint8_t> bytes, Alphabet alphabet = Alphabet::UrlSafe);
inline std::string base64_encode(std::string_view bytes, Alphabet alphabet = Alphabet::UrlSafe) {
  return base64_encode(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()), alphabet);
}

// Errors: "Invalid symbol {byte}, offset {index}.", "Invalid input length: {n}",
// "Invalid last symbol {byte}, offset {index}.", "Invalid padding".
std::expected<std::vector<uint8_t>, std::string> base64_decode(std::string_view text,
                                                                Alphabet alphabet = Alphabet::UrlSafe);

}  // namespace tqv_crypto::encoding
