/*
 * Checks UTF-8 and trims Unicode white space without copying: the trimmed result is a view into
 * the caller's text. is_valid_utf8 has to accept the text before trim_unicode_space sees it,
 * because decode_at takes the length of a code point from its lead byte alone. Trimming moves by
 * whole code points, so multi-byte spaces go as a unit.
 */
#include "identity/text_util.hpp"

#include <cstdint>

namespace tqv_crypto::identity {
namespace {

// Decodes one code point at text[i]; the text is known to be valid.
char32_t decode_at(std::string_view text, size_t i, size_t& len) {
  auto b = static_cast<uint8_t>(text[i]);
  if (b < 0x80) { len = 1; return b; }
  int n = b >= 0xf0 ? 4 : b >= 0xe0 ? 3 : 2;
  // The shift leaves the payload bits of the lead byte. E2 80 83 has n = 3: 0xe2 & 0x0f is 2, and
  // the two continuation bytes make it U+2003.
  char32_t cp = b & (0x7f >> n);
  for (int k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<uint8_t>(text[i + k]) & 0x3f);
  len = static_cast<size_t>(n);
  return cp;
}

bool is_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f ||
         c == 0x3000;
}

}  // namespace

bool is_valid_utf8(std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    auto b = static_cast<uint8_t>(text[i]);
    if (b < 0x80) { ++i; continue; }
    int n;
    // The smallest code point that needs n bytes. A lower result is an overlong form: C0 80
    // decodes to 0 and is refused.
    char32_t min;
    if ((b & 0xe0) == 0xc0) { n = 2; min = 0x80; }
    else if ((b & 0xf0) == 0xe0) { n = 3; min = 0x800; }
    else if ((b & 0xf8) == 0xf0) { n = 4; min = 0x10000; }
    else return false;
    if (i + n > text.size()) return false;
    char32_t cp = b & (0x7f >> n);
    for (int k = 1; k < n; ++k) {
      auto c = static_cast<uint8_t>(text[i + k]);
      if ((c & 0xc0) != 0x80) return false;
      cp = (cp << 6) | (c & 0x3f);
    }
    if (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return false;
    i += static_cast<size_t>(n);
  }
  return true;
}

std::string_view trim_unicode_space(std::string_view text) {
  size_t begin = 0;
  while (begin < text.size()) {
    size_t len = 0;
    if (!is_space(decode_at(text, begin, len))) break;
    begin += len;
  }
  size_t end = text.size();
  // Bounded by begin, so text of nothing but spaces ends as an empty view.
  while (end > begin) {
    // Step back to the first byte of the last code point.
    size_t start = end - 1;
    while (start > begin && (static_cast<uint8_t>(text[start]) & 0xc0) == 0x80) --start;
    size_t len = 0;
    if (!is_space(decode_at(text, start, len))) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

}  // namespace tqv_crypto::identity
