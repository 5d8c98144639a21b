/*
 * Runs the published HKDF cases through extract, then expand on the key that extract returned, and
 * then the one-call form, comparing each result as hex text.
 */
#include <gtest/gtest.h>

#include <vector>

#include "identity/identity_key.hpp"
#include "pake/hkdf.hpp"

namespace {

using namespace tqv_crypto::pake;
using tqv_crypto::identity::hex_encode;

// Both ends are included, so range(0xf0, 0xf9) gives 10 bytes. The counter is an int because a
// uint8_t would wrap from 0xff to 0 and the loop for range(0xb0, 0xff) would not end.
std::vector<uint8_t> range(int from, int to) {
  std::vector<uint8_t> out;
  for (int i = from; i <= to; ++i) out.push_back(static_cast<uint8_t>(i));
  return out;
}

// RFC 5869, appendix A, the three SHA-256 cases.
TEST(Hkdf, MatchesRfc5869Vectors) {
  struct Case {
    std::vector<uint8_t> ikm, salt, info;
    size_t len;
    const char* prk;
    const char* okm;
  } cases[] = {
      {std::vector<uint8_t>(22, 0x0b), range(0x00, 0x0c), range(0xf0, 0xf9), 42,
       "077709362c2e32df0ddc3f0dc47bba6390b6c73bb50f9c3122ec844ad7c2b3e5",
       "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
      {range(0x00, 0x4f), range(0x60, 0xaf), range(0xb0, 0xff), 82,
       "06a6b88c5853361a06104c9ceb35b45cef760014904671014a193f40c15fc244",
       "b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c59045a99cac7827271cb41c65e590e09"
       "da3275600c2f09b8367793a9aca3db71cc30c58179ec3e87c14c01d5c1f3434f1d87"},
      {std::vector<uint8_t>(22, 0x0b), {}, {}, 42, "19ef24a32c717b167f33a91d6f648bdf96596776afdb6377ac434c1c293ccb04",
       "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
  };
  for (const auto& c : cases) {
    auto prk = hkdf_sha256_extract(c.salt, c.ikm);
    EXPECT_EQ(hex_encode(prk), c.prk);
    EXPECT_EQ(hex_encode(hkdf_sha256_expand(prk, c.info, c.len)), c.okm);
    // The one-call form must equal the two steps above, so salt and key material swapped in just
    // one of them would show here.
    EXPECT_EQ(hex_encode(hkdf_sha256(c.salt, c.ikm, c.info, c.len)), c.okm);
  }
}

}  // namespace
