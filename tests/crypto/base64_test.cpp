/*
 * Pins down the unpadded base64 codec in both alphabets: the encoder by round trips, the decoder
 * by its exact error texts and by which error wins when several apply. The decoder tests go
 * through decoded(), which turns success and failure into one comparable string.
 */
#include <gtest/gtest.h>

#include <string>

#include "encoding/base64.hpp"

namespace {

using tqv_crypto::encoding::Alphabet;
using tqv_crypto::encoding::base64_decode;
using tqv_crypto::encoding::base64_encode;

std::string decoded(std::string_view text, Alphabet a = Alphabet::UrlSafe) {
  auto r = base64_decode(text, a);
  if (!r) return "ERR " + r.error();
  return std::string(r->begin(), r->end());
}

// Covers lengths 0 to 69, so each remainder modulo 3 occurs. The expected size is 4n/3 rounded up:
// 1 byte gives 2 characters, 2 give 3 and 3 give 4.
TEST(Base64, RoundTripsEveryLengthWithoutPadding) {
  std::string bytes;
  for (int n = 0; n < 70; ++n) {
    auto text = base64_encode(bytes);
    EXPECT_EQ(text.size(), (bytes.size() * 4 + 2) / 3);
    EXPECT_EQ(text.find('='), std::string::npos);
    EXPECT_EQ(decoded(text), bytes);
    bytes += static_cast<char>(n * 37 + 251);
  }
  EXPECT_EQ(base64_encode(std::string("\xfb\xff\xbf")), "-_-_");
  EXPECT_EQ(base64_encode(std::string("\xfb\xff\xbf"), Alphabet::Standard), "+/+/");
}

// The texts and offsets are compared literally. In "Zh" the second symbol has value 33 (100001);
// only its top two bits complete the byte, so the low four must be zero and are not. "Zm8" passes
// because 8 has value 60 (111100), whose two spare bits are zero.
TEST(Base64, DecoderErrorsAreTheSystemsTexts) {
  struct Case {
    const char* input;
    const char* result;
  } cases[] = {
      {"", ""},
      {"Zm9v", "foo"},
      {"Zm9vYg", "foob"},
      {"Zm9vYmE", "fooba"},
      // Padding: a complete last group, two pads, pads where a group cannot end.
      {"Zm8=", "ERR Invalid padding"},
      {"Zg==", "ERR Invalid padding"},
      {"Zm9vYg==", "ERR Invalid padding"},
      {"Z===", "ERR Invalid symbol 61, offset 1."},
      {"Zm9v=", "ERR Invalid symbol 61, offset 4."},
      {"Zm9vYg=a", "ERR Invalid symbol 61, offset 6."},
      {"Zm=9Zm9v", "ERR Invalid symbol 61, offset 2."},
      // The other alphabet's symbols and stray bytes.
      {"ab+c", "ERR Invalid symbol 43, offset 2."},
      {"ab/c", "ERR Invalid symbol 47, offset 2."},
      {"Zm9v Zm9v", "ERR Invalid symbol 32, offset 4."},
      // A single stray final byte is reported before anything earlier.
      {"Z!9vZm9v\n", "ERR Invalid symbol 10, offset 8."},
      {"Zm9vZ", "ERR Invalid input length: 5"},
      {"Z", "ERR Invalid input length: 1"},
      // Unused low bits of the last symbol must be zero.
      {"Zh", "ERR Invalid last symbol 104, offset 1."},
      {"Zm9", "ERR Invalid last symbol 57, offset 2."},
      {"Zm8", "fo"},
  };
  for (const auto& c : cases) EXPECT_EQ(decoded(c.input), c.result) << '"' << c.input << '"';
  EXPECT_EQ(decoded("+/8", Alphabet::Standard), "\xfb\xff");
  EXPECT_EQ(decoded("-_8", Alphabet::Standard), "ERR Invalid symbol 45, offset 0.");
}

}  // namespace
