/*
 * Converts between bytes and unpadded base64 in two alphabets that differ in their last two
 * symbols. Encoding indexes the symbol string directly, while decoding uses reverse tables built
 * from the same strings at compile time. The decoder handles whole groups in a quick loop and
 * leaves the final group to separate code, where padding, length and leftover bits are judged.
 */
#include "encoding/base64.hpp"

#include <array>

#include <fmt/format.h>

namespace tqv_crypto::encoding {
namespace {

constexpr uint8_t kInvalid = 0xff;
constexpr uint8_t kPad = '=';

constexpr std::string_view kUrlSafe = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr std::string_view kStandard = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Inverts the symbol string: 'A' maps to 0 and 'B' to 1. Bytes outside the alphabet keep 0xff,
// which cannot be mistaken for a value because those end at 63.
constexpr std::array<uint8_t, 256> make_table(std::string_view symbols) {
  std::array<uint8_t, 256> table{};
  table.fill(kInvalid);
  for (size_t i = 0; i < symbols.size(); ++i) table[static_cast<uint8_t>(symbols[i])] = static_cast<uint8_t>(i);
  return table;
}

constexpr auto kUrlSafeTable = make_table(kUrlSafe);
constexpr auto kStandardTable = make_table(kStandard);

// The byte is printed as a decimal number, so '=' appears as 61.
std::string invalid_symbol(size_t index, uint8_t byte) {
  return fmt::format("Invalid symbol {}, offset {}.", byte, index);
}

}  // namespace

std::string base64_encode(std::span<const uint8_t> bytes, Alphabet alphabet) {
  std::string_view symbols = alphabet == Alphabet::UrlSafe ? kUrlSafe : kStandard;
  std::string out;
  // The exact output length, rounded up: 1 byte gives 2 symbols, 2 give 3, and 3 give 4.
  out.reserve((bytes.size() * 4 + 2) / 3);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    uint32_t n = (uint32_t{bytes[i]} << 16) | (uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
    out += symbols[(n >> 18) & 63];
    out += symbols[(n >> 12) & 63];
    out += symbols[(n >> 6) & 63];
    out += symbols[n & 63];
  }
  size_t rest = bytes.size() - i;
  // One leftover byte fills 8 of the 12 bits in two symbols; the low 4 stay zero, as the decoder
  // demands.
  if (rest == 1) {
    uint32_t n = uint32_t{bytes[i]} << 16;
    out += symbols[(n >> 18) & 63];
    out += symbols[(n >> 12) & 63];
  } else if (rest == 2) {
    uint32_t n = (uint32_t{bytes[i]} << 16) | (uint32_t{bytes[i + 1]} << 8);
    out += symbols[(n >> 18) & 63];
    out += symbols[(n >> 12) & 63];
    out += symbols[(n >> 6) & 63];
  }
  return out;
}

// The checks run in a fixed order so that a given bad text always yields the
// same error: a stray final byte first, then the symbols of the complete
// groups before the last one, then the last group (padding, length, bits).
std::expected<std::vector<uint8_t>, std::string> base64_decode(std::string_view text, Alphabet alphabet) {
  const auto& table = alphabet == Alphabet::UrlSafe ? kUrlSafeTable : kStandardTable;
  const auto* in = reinterpret_cast<const uint8_t*>(text.data());
  const size_t len = text.size();
  const size_t rem = len % 4;

  if (rem == 1) {
    uint8_t last = in[len - 1];
    // A valid symbol or '=' passes on to the last-group code. There "AAAAA" fails with "Invalid
    // input length: 5".
    if (last != kPad && table[last] == kInvalid) return std::unexpected(invalid_symbol(len - 1, last));
  }

  // The last group, complete or not, may hold padding: it is decoded apart.
  size_t body = len - rem;
  // With a length divisible by 4 the final full group is held back too: 8 characters leave body at
  // 4. Empty text stays at 0.
  if (rem == 0 && body >= 4) body -= 4;

  std::vector<uint8_t> out;
  out.reserve(len * 3 / 4 + 3);
  for (size_t i = 0; i < body; i += 4) {
    uint32_t n = 0;
    for (size_t k = 0; k < 4; ++k) {
      uint8_t v = table[in[i + k]];
      if (v == kInvalid) return std::unexpected(invalid_symbol(i + k, in[i + k]));
      n = (n << 6) | v;
    }
    out.push_back(static_cast<uint8_t>(n >> 16));
    out.push_back(static_cast<uint8_t>(n >> 8));
    out.push_back(static_cast<uint8_t>(n));
  }

  uint8_t morsels[4] = {0, 0, 0, 0};
  size_t count = 0;
  size_t pads = 0;
  size_t first_pad = 0;
  uint8_t last_symbol = 0;
  for (size_t k = 0; body + k < len; ++k) {
    uint8_t b = in[body + k];
    if (b == kPad) {
      // Padding where a group cannot end is a bad symbol, not bad padding.
      if (k < 2) return std::unexpected(invalid_symbol(body + k, b));
      if (pads == 0) first_pad = k;
      ++pads;
      continue;
    }
    // A symbol after padding puts the blame on the first '=': "AA=A" reports symbol 61 at offset
    // 2.
    if (pads > 0) return std::unexpected(invalid_symbol(body + first_pad, kPad));
    last_symbol = b;
    uint8_t v = table[b];
    if (v == kInvalid) return std::unexpected(invalid_symbol(body + k, b));
    morsels[count++] = v;
  }
  if (len != 0 && count < 2) return std::unexpected(fmt::format("Invalid input length: {}", body + count));
  // Even well-formed padding such as "AA==" is refused, so a value has one accepted spelling.
  if (pads > 0) return std::unexpected(std::string("Invalid padding"));

  // Whole bytes held by the symbols: 2 give 1, 3 give 2, 4 give 3, and empty input gives 0.
  size_t extra = count * 6 / 8;
  uint32_t n = (uint32_t{morsels[0]} << 26) | (uint32_t{morsels[1]} << 20) | (uint32_t{morsels[2]} << 14) |
               (uint32_t{morsels[3]} << 8);
  // Selects the bits below the whole bytes, which must be zero. "TWE" decodes to "Ma", but in
  // "TWF" the last symbol is 5, its lowest bit survives the 0xffff mask, and the error names
  // symbol 70 at offset 2.
  uint32_t mask = extra >= 4 ? 0 : (~uint32_t{0} >> (extra * 8));
  if ((n & mask) != 0) {
    return std::unexpected(fmt::format("Invalid last symbol {}, offset {}.", last_symbol, body + count - 1));
  }
  for (size_t k = 0; k < extra; ++k) out.push_back(static_cast<uint8_t>(n >> (24 - 8 * k)));
  return out;
}

}  // namespace tqv_crypto::encoding
