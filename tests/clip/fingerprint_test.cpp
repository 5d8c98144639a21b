#include <gtest/gtest.h>

#include <random>
#include <vector>

#include <sodium.h>

#include "clip/clip_session.hpp"
#include "clip/siphash.hpp"

namespace {

using namespace tqv_core::clip;

std::vector<std::uint8_t> counting(std::size_t n) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(i);
  return v;
}

template <typename H>
std::uint64_t hash_of(const std::vector<std::uint8_t>& bytes, std::uint64_t k0 = 0, std::uint64_t k1 = 0) {
  H h(k0, k1);
  h.update(bytes);
  return h.finish();
}

// SipHash-1-3 with zero keys over the bytes 0, 1, ..., n-1. The values are
// those of an independent implementation (CPython's bytes hash, which is
// SipHash-1-3, with hash randomisation off: both keys zero).
TEST(SipHash13, ReferenceVectorsWithZeroKeys) {
  const std::pair<std::size_t, std::uint64_t> vectors[] = {
      {1, 0x68a914128e01e473ULL},  {2, 0x010bac45c41e3669ULL},  {7, 0x2f098ab0c751325aULL},
      {8, 0xead411e67ebe2eeaULL},  {9, 0x75927f9d95124362ULL},  {15, 0xf30eb725bb91c9eaULL},
      {16, 0x8972188433a5c5b7ULL}, {17, 0x4883c49a2c009c1dULL}, {63, 0x385d3e39e5f37359ULL},
      {64, 0x75e05fd5bbc870c6ULL}, {100, 0x1c6a66e1506e7908ULL},
  };
  for (const auto& [n, want] : vectors) EXPECT_EQ(hash_of<SipHasher13>(counting(n)), want) << n;
  EXPECT_EQ(hash_of<SipHasher13>({'a', 'b', 'c'}), 0xc03bc3a0042630f2ULL);
}

// The same code with 2 and 4 rounds is SipHash-2-4: the paper's vector, and
// libsodium's implementation over random keys and lengths.
TEST(SipHash24, AgreesWithThePaperAndLibsodium) {
  // Key 00..0f, message 00..0e.
  EXPECT_EQ(hash_of<SipHasher24>(counting(15), 0x0706050403020100ULL, 0x0f0e0d0c0b0a0908ULL), 0xa129ca6149be45e5ULL);

  ASSERT_GE(sodium_init(), 0);
  std::mt19937_64 rng(7);
  for (int round = 0; round < 200; ++round) {
    std::vector<std::uint8_t> msg(rng() % 300);
    for (auto& b : msg) b = static_cast<std::uint8_t>(rng());
    unsigned char key[crypto_shorthash_siphash24_KEYBYTES];
    for (auto& b : key) b = static_cast<unsigned char>(rng());
    std::uint64_t k0 = 0, k1 = 0;
    for (int i = 0; i < 8; ++i) {
      k0 |= std::uint64_t{key[i]} << (8 * i);
      k1 |= std::uint64_t{key[8 + i]} << (8 * i);
    }
    unsigned char out[8];
    crypto_shorthash_siphash24(out, msg.data(), msg.size(), key);
    std::uint64_t want = 0;
    for (int i = 0; i < 8; ++i) want |= std::uint64_t{out[i]} << (8 * i);

    // Fed in uneven pieces: streaming must not change the hash.
    SipHasher24 h(k0, k1);
    std::size_t off = 0;
    while (off < msg.size()) {
      const std::size_t n = std::min<std::size_t>(rng() % 13, msg.size() - off);
      h.update(std::span<const std::uint8_t>(msg).subspan(off, n));
      off += n;
    }
    EXPECT_EQ(h.finish(), want) << "length " << msg.size();
  }
}

TEST(ImageFingerprint, SamplesEverySeventhChunkOnly) {
  // 100 x 100 RGBA = 40,000 bytes: sampled chunks start at 0 and 28,672.
  std::vector<std::uint8_t> px(40000, 0x11);
  const std::uint64_t base = image_fingerprint(100, 100, px);

  auto changed_at = [&](std::size_t at) {
    auto copy = px;
    copy[at] ^= 0xff;
    return image_fingerprint(100, 100, copy);
  };
  // Outside the sampled chunks: the same fingerprint.
  EXPECT_EQ(changed_at(4096), base);
  EXPECT_EQ(changed_at(28671), base);
  EXPECT_EQ(changed_at(32768), base);
  // Inside them: a different one.
  EXPECT_NE(changed_at(0), base);
  EXPECT_NE(changed_at(4095), base);
  EXPECT_NE(changed_at(28672), base);
  EXPECT_NE(changed_at(32767), base);
  // The size is part of it, even with the same bytes.
  EXPECT_NE(image_fingerprint(200, 50, px), base);
  EXPECT_NE(image_fingerprint(100, 100, std::span<const std::uint8_t>(px).first(39996)), base);

  // The stream it hashes: the three sizes, then each sampled chunk after its
  // length; here the last one is short (30,000 bytes: chunks at 0 and 28,672).
  std::vector<std::uint8_t> small(30000);
  for (std::size_t i = 0; i < small.size(); ++i) small[i] = static_cast<std::uint8_t>(i * 31);
  SipHasher13 h(0, 0);
  for (std::uint64_t v : {75ULL, 100ULL, 30000ULL, 4096ULL}) h.update_u64_le(v);
  h.update(std::span<const std::uint8_t>(small).first(4096));
  h.update_u64_le(30000 - 28672);
  h.update(std::span<const std::uint8_t>(small).subspan(28672));
  EXPECT_EQ(h.finish(), image_fingerprint(75, 100, small));
}

}  // namespace
