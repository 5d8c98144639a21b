// The OpenH264 decoder, used to prove that a newly chosen encoder's first
// output decodes (and by tests to check streams).
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

class ISVCDecoder;

namespace tqv_core::media {

struct DecodedPicture {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> y;  // luma rows without padding
};

class H264Decoder {
 public:
  // Default configuration; the error is the library's code as text.
  static std::expected<std::unique_ptr<H264Decoder>, std::string> create();
  ~H264Decoder();
  H264Decoder(const H264Decoder&) = delete;
  H264Decoder& operator=(const H264Decoder&) = delete;

  // Decodes one access unit. No picture (nullopt) when the data does not
  // complete one, an error text when the decoder reports an error.
  std::expected<std::optional<DecodedPicture>, std::string> decode(std::span<const uint8_t> access_unit,
                                                                   bool keep_luma = false);

 private:
  explicit H264Decoder(ISVCDecoder* decoder) : decoder_(decoder) {}
  ISVCDecoder* decoder_;
};

}  // namespace tqv_core::media
