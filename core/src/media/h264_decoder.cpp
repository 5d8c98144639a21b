/*
 * Wraps an OpenH264 decoder: create() hands out only initialised decoders, and decode() feeds one
 * access unit and copies out the size and, on request, the luma plane. The copy matters because
 * the planes point into memory that the library owns.
 */
#include "media/h264_decoder.hpp"

#include <wels/codec_api.h>

#include <fmt/format.h>

#include <cstring>

namespace tqv_core::media {

std::expected<std::unique_ptr<H264Decoder>, std::string> H264Decoder::create() {
  ISVCDecoder* decoder = nullptr;
  long rc = WelsCreateDecoder(&decoder);
  if (rc != 0 || decoder == nullptr) return std::unexpected(fmt::format("WelsCreateDecoder: kod bledu {}", rc));
  SDecodingParam param;
  // The library's struct is cleared so that fields not set below are zero.
  std::memset(&param, 0, sizeof(param));
  param.sVideoProperty.eVideoBsType = VIDEO_BITSTREAM_DEFAULT;
  rc = decoder->Initialize(&param);
  if (rc != 0) {
    // No H264Decoder owns the handle yet, so this path must free it itself.
    WelsDestroyDecoder(decoder);
    return std::unexpected(fmt::format("openh264 dekoder Initialize: kod bledu {}", rc));
  }
  int trace = WELS_LOG_QUIET;
  decoder->SetOption(DECODER_OPTION_TRACE_LEVEL, &trace);
  return std::unique_ptr<H264Decoder>(new H264Decoder(decoder));
}

H264Decoder::~H264Decoder() {
  decoder_->Uninitialize();
  WelsDestroyDecoder(decoder_);
}

std::expected<std::optional<DecodedPicture>, std::string> H264Decoder::decode(std::span<const uint8_t> au,
                                                                              bool keep_luma) {
  unsigned char* planes[3] = {nullptr, nullptr, nullptr};
  SBufferInfo info;
  std::memset(&info, 0, sizeof(info));
  DECODING_STATE st = decoder_->DecodeFrameNoDelay(au.data(), static_cast<int>(au.size()), planes, &info);
  // Missing parameter sets or references mean "no picture", not a broken stream.
  const int benign = dsFramePending | dsRefLost | dsNoParamSets;
  // The state is a set of bit flags: one bit outside the benign ones makes the call an error, even
  // beside benign bits.
  if ((static_cast<int>(st) & ~benign) != 0)
    return std::unexpected(fmt::format("kod stanu dekodera 0x{:X}", static_cast<int>(st)));
  if (info.iBufferStatus != 1 || planes[0] == nullptr) return std::optional<DecodedPicture>{};
  DecodedPicture pic;
  pic.width = info.UsrData.sSystemBuffer.iWidth;
  pic.height = info.UsrData.sSystemBuffer.iHeight;
  if (keep_luma) {
    const int stride = info.UsrData.sSystemBuffer.iStride[0];
    pic.y.resize(static_cast<size_t>(pic.width) * pic.height);
    // Source rows lie stride bytes apart, target rows width bytes. With width 640 and stride 704,
    // row 2 is read at offset 1408 and written at 1280.
    for (int r = 0; r < pic.height; ++r)
      std::memcpy(pic.y.data() + static_cast<size_t>(r) * pic.width, planes[0] + static_cast<size_t>(r) * stride,
                  static_cast<size_t>(pic.width));
  }
  return std::optional<DecodedPicture>{std::move(pic)};
}

}  // namespace tqv_core::media
