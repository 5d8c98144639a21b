// SipHash with a chosen number of compression and finalisation rounds, fed
// incrementally. The clipboard fingerprint uses SipHash-1-3 (libsodium has
// only SipHash-2-4).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace tqv_core::clip {

// Hashes a byte stream under two 64-bit key halves into 64 bits. Whole 8-byte words go straight to
// compress, while leftover bytes wait in tail_ until later input completes their word, so the
// result depends on the bytes and not on how update calls split them. finish adds the last word
// and the closing rounds.
template <int CRounds, int DRounds>
class SipHasher {
 public:
  SipHasher(std::uint64_t k0, std::uint64_t k1)
      : v0_(k0 ^ 0x736f6d6570736575ULL),
        v1_(k1 ^ 0x646f72616e646f6dULL),
        v2_(k0 ^ 0x6c7967656e657261ULL),
        v3_(k1 ^ 0x7465646279746573ULL) {}

  void update(std::span<const std::uint8_t> bytes) {
    std::size_t i = 0;
    const std::size_t n = bytes.size();
    length_ += n;
    // An unfinished word is filled first to keep the byte order: after 3 bytes, an update of 10
    // gives 5 to complete the word, and the other 5 start a new tail.
    for (; ntail_ != 0 && i < n; ++i) push_tail(bytes[i]);
    for (; i + 8 <= n; i += 8) {
      std::uint64_t m = 0;
      for (int k = 0; k < 8; ++k) m |= std::uint64_t{bytes[i + k]} << (8 * k);
      compress(m);
    }
    for (; i < n; ++i) push_tail(bytes[i]);
  }
  void update_u64_le(std::uint64_t value) {
    std::uint8_t le[8];
    for (int i = 0; i < 8; ++i) le[i] = static_cast<std::uint8_t>(value >> (8 * i));
    update(le);
  }

  std::uint64_t finish() const {
    // Works on a copy, so more bytes may be added afterwards.
    SipHasher s = *this;
    // The tail holds at most 7 bytes, which leaves the top byte for the length modulo 256: 300
    // bytes give 44.
    const std::uint64_t last = s.tail_ | (std::uint64_t{s.length_ & 0xff} << 56);
    s.compress(last);
    s.v2_ ^= 0xff;
    for (int i = 0; i < DRounds; ++i) s.round();
    return s.v0_ ^ s.v1_ ^ s.v2_ ^ s.v3_;
  }

 private:
  static std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }
  void round() {
    v0_ += v1_;
    v1_ = rotl(v1_, 13);
    v1_ ^= v0_;
    v0_ = rotl(v0_, 32);
    v2_ += v3_;
    v3_ = rotl(v3_, 16);
    v3_ ^= v2_;
    v0_ += v3_;
    v3_ = rotl(v3_, 21);
    v3_ ^= v0_;
    v2_ += v1_;
    v1_ = rotl(v1_, 17);
    v1_ ^= v2_;
    v2_ = rotl(v2_, 32);
  }
  void push_tail(std::uint8_t b) {
    tail_ |= std::uint64_t{b} << (8 * ntail_);
    if (++ntail_ == 8) {
      compress(tail_);
      tail_ = 0;
      ntail_ = 0;
    }
  }
  void compress(std::uint64_t m) {
    v3_ ^= m;
    for (int i = 0; i < CRounds; ++i) round();
    v0_ ^= m;
  }

  std::uint64_t v0_, v1_, v2_, v3_;
  std::uint64_t tail_ = 0;
  int ntail_ = 0;
  std::uint64_t length_ = 0;
};

using SipHasher13 = SipHasher<1, 3>;
using SipHasher24 = SipHasher<2, 4>;

}  // namespace tqv_core::clip
