// A small H.264 bitstream writer for building parameter sets and slice
// headers in tests.
#pragma once

#include <cstdint>
#include <vector>

namespace tqv_test {

class BitWriter {
 public:
  void bits(uint32_t value, unsigned n) {
    for (unsigned i = n; i-- > 0;) bit((value >> i) & 1u);
  }
  void bit(uint32_t b) {
    if (pos_ % 8 == 0) bytes_.push_back(0);
    if (b) bytes_.back() |= static_cast<uint8_t>(0x80u >> (pos_ % 8));
    ++pos_;
  }
  void ue(uint32_t v) {
    uint64_t x = uint64_t{v} + 1;
    unsigned len = 0;
    while ((x >> len) > 1) ++len;
    bits(0, len);
    for (unsigned i = len + 1; i-- > 0;) bit(static_cast<uint32_t>((x >> i) & 1u));
  }
  void se(int32_t v) { ue(v > 0 ? static_cast<uint32_t>(2 * v - 1) : static_cast<uint32_t>(-2 * int64_t{v})); }
  // rbsp_trailing_bits, then the NAL unit with its header and emulation
  // prevention, preceded by a four-byte start code.
  std::vector<uint8_t> nal(uint8_t header) {
    bit(1);
    while (pos_ % 8) bit(0);
    std::vector<uint8_t> out{0, 0, 0, 1, header};
    unsigned zeros = 0;
    for (uint8_t b : bytes_) {
      if (zeros >= 2 && b <= 3) {
        out.push_back(3);
        zeros = 0;
      }
      out.push_back(b);
      zeros = b == 0 ? zeros + 1 : 0;
    }
    return out;
  }

 private:
  std::vector<uint8_t> bytes_;
  uint64_t pos_ = 0;
};

inline void append(std::vector<uint8_t>& to, const std::vector<uint8_t>& from) {
  to.insert(to.end(), from.begin(), from.end());
}

}  // namespace tqv_test
