#include "media/openh264_encoder.hpp"

#include <wels/codec_api.h>

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace tqv_core::media {

bool openh264_fits(uint64_t width, uint64_t height) {
  return (width <= kOpenH264MaxLong && height <= kOpenH264MaxShort) ||
         (width <= kOpenH264MaxShort && height <= kOpenH264MaxLong);
}

namespace {

constexpr int kMinQp = 10;
constexpr int kTopQp = 51;
// How many quantiser steps halve a key frame's size (about 6 in H.264).
constexpr double kQpPerHalving = 6;
// A key frame above the limit is made again at most this often.
constexpr int kKeyRetries = 3;
// A raised floor comes down only when the limit allows this much lower.
constexpr int kFloorHysteresis = 6;

std::string wels_error(std::string_view call, int code) {
  return fmt::format("openh264 {}: kod bledu {}", call, code);
}

// Rate control: a fixed bitrate, the configured quantiser range and frame
// skipping, and no periodic IDR (a new one comes only when asked for). A
// floor raised for the link's key frames at or over the configured cap
// lifts the cap: pinned at the floor, the delta frames could not get
// smaller when the picture moves, and would go over the target for as long
// as the floor holds.
void set_rate_control(SEncParamExt& p, const OpenH264Config& c, int min_qp) {
  p.iUsageType = SCREEN_CONTENT_REAL_TIME;
  p.iRCMode = RC_BITRATE_MODE;
  p.iMinQp = min_qp;
  p.iMaxQp = min_qp >= c.max_qp ? kTopQp : c.max_qp;
  p.uiIntraPeriod = 0;
  p.bEnableFrameSkip = c.frame_skip;
}

// The coding tools and threading.
void set_tools(SEncParamExt& p, const OpenH264Config& c) {
  p.bEnableDenoise = false;
  p.bEnableSceneChangeDetect = true;
  p.bEnableAdaptiveQuant = true;
  p.bEnableBackgroundDetection = true;
  p.bEnableLongTermReference = false;
  p.iLtrMarkPeriod = 30;
  p.iComplexityMode = c.complexity == OpenH264Complexity::Low      ? LOW_COMPLEXITY
                      : c.complexity == OpenH264Complexity::Medium ? MEDIUM_COMPLEXITY
                                                                   : HIGH_COMPLEXITY;
  p.eSpsPpsIdStrategy = CONSTANT_ID;
  p.iMultipleThreadIdc = 0;
  p.iLoopFilterDisableIdc = c.deblocking ? 0 : 1;
}

// One spatial and one temporal layer; the stream and its layer state the
// same size, frame rate and bitrate.
void set_layer(SEncParamExt& p, int width, int height, float fps, int bitrate) {
  p.iSpatialLayerNum = 1;
  p.iTemporalLayerNum = 1;
  SSpatialLayerConfig& l = p.sSpatialLayers[0];
  p.iPicWidth = l.iVideoWidth = width;
  p.iPicHeight = l.iVideoHeight = height;
  p.fMaxFrameRate = l.fFrameRate = fps;
  p.iTargetBitrate = p.iMaxBitrate = l.iSpatialBitrate = l.iMaxSpatialBitrate = bitrate;
  l.uiProfileIdc = PRO_BASELINE;
  l.uiLevelIdc = LEVEL_UNKNOWN;
  l.sSliceArgument.uiSliceMode = SM_SINGLE_SLICE;
  l.sSliceArgument.uiSliceNum = 1;
}

// The stream says it is BT.709 in limited range, as the converter writes it.
void describe_colour(SSpatialLayerConfig& l) {
  l.bVideoSignalTypePresent = true;
  l.uiVideoFormat = VF_UNDEF;
  l.bFullRange = false;
  l.bColorDescriptionPresent = true;
  l.uiColorPrimaries = CP_BT709;
  l.uiTransferCharacteristics = TRC_BT709;
  l.uiColorMatrix = CM_BT709;
}

void fill_params(SEncParamExt& p, const OpenH264Config& c, int width, int height, int min_qp, uint32_t rate) {
  const float fps = static_cast<float>(std::max<uint32_t>(c.fps, 1));
  const int bitrate = static_cast<int>(std::min<uint32_t>(rate, 0x7FFFFFFF));
  set_rate_control(p, c, min_qp);
  set_tools(p, c);
  set_layer(p, width, height, fps, bitrate);
  describe_colour(p.sSpatialLayers[0]);
}

std::size_t layer_bytes(const SLayerBSInfo& layer) {
  std::size_t size = 0;
  for (int n = 0; n < layer.iNalCount; ++n) size += static_cast<std::size_t>(layer.pNalLengthInByte[n]);
  return size;
}

// The library's defaults with ours over them.
std::expected<SEncParamExt, std::string> params_for(ISVCEncoder* encoder, const OpenH264Config& c, int width,
                                                    int height, int min_qp, uint32_t rate) {
  SEncParamExt params;
  std::memset(&params, 0, sizeof(params));
  if (int rc = encoder->GetDefaultParams(&params); rc != 0) return std::unexpected(wels_error("GetDefaultParams", rc));
  fill_params(params, c, width, height, min_qp, rate);
  return params;
}

// Initialises a library instance with `params`, quiet and taking I420.
std::expected<void, std::string> start_instance(ISVCEncoder* encoder, const SEncParamExt& params) {
  if (int rc = encoder->InitializeExt(&params); rc != 0) return std::unexpected(wels_error("InitializeExt", rc));
  int trace = WELS_LOG_QUIET;
  encoder->SetOption(ENCODER_OPTION_TRACE_LEVEL, &trace);
  int format = videoFormatI420;
  encoder->SetOption(ENCODER_OPTION_DATAFORMAT, &format);
  return {};
}

}  // namespace

std::expected<std::unique_ptr<OpenH264Encoder>, std::string> OpenH264Encoder::create(uint32_t bitrate, uint32_t fps,
                                                                                     uint8_t max_qp) {
  return create(OpenH264Config{.bitrate = bitrate, .fps = fps, .max_qp = max_qp});
}

std::expected<std::unique_ptr<OpenH264Encoder>, std::string> OpenH264Encoder::create(const OpenH264Config& config) {
  ISVCEncoder* encoder = nullptr;
  int rc = WelsCreateSVCEncoder(&encoder);
  if (rc != 0 || encoder == nullptr) return std::unexpected(wels_error("WelsCreateSVCEncoder", rc));
  // Quiet already for the first initialisation's parameter warnings.
  int trace = WELS_LOG_QUIET;
  encoder->SetOption(ENCODER_OPTION_TRACE_LEVEL, &trace);
  return std::unique_ptr<OpenH264Encoder>(new OpenH264Encoder(encoder, config));
}

OpenH264Encoder::OpenH264Encoder(ISVCEncoder* encoder, const OpenH264Config& config)
    : encoder_(encoder), config_(config), applied_bitrate_(config.bitrate), min_qp_(kMinQp) {}

OpenH264Encoder::~OpenH264Encoder() {
  if (initialised_) encoder_->Uninitialize();
  WelsDestroySVCEncoder(encoder_);
}

std::expected<void, std::string> OpenH264Encoder::initialise(int width, int height) {
  // The library's own check gives only a bare code; say what is wrong.
  if (!openh264_fits(static_cast<uint64_t>(width), static_cast<uint64_t>(height))) {
    return std::unexpected(
        fmt::format("openh264: rozmiar {}x{} ponad limit {}x{}", width, height, kOpenH264MaxLong, kOpenH264MaxShort));
  }
  auto params = params_for(encoder_, config_, width, height, min_qp_, config_.bitrate);
  if (!params) return std::unexpected(params.error());
  if (!initialised_) {
    if (auto ok = start_instance(encoder_, *params); !ok) return ok;
    initialised_ = true;
  } else {
    int rc = encoder_->SetOption(ENCODER_OPTION_SVC_ENCODE_PARAM_EXT, &*params);
    if (rc != 0) return std::unexpected(wels_error("SetOption(SVC_ENCODE_PARAM_EXT)", rc));
    encoder_->ForceIntraFrame(true);
  }
  width_ = width;
  height_ = height;
  // A new parameter set runs at the creation bitrate again.
  applied_bitrate_ = config_.bitrate;
  return {};
}

std::expected<void, std::string> OpenH264Encoder::prepare(uint32_t width, uint32_t height) {
  if (coded_any_) return std::unexpected(std::string("openh264: koder juz kodowal"));
  if (width == 0 || height == 0) return std::unexpected(fmt::format("openh264: zly rozmiar {}x{}", width, height));
  // The floor a new encoder's first key frame gets.
  min_qp_ = floor_for(key_limit_);
  return initialise(static_cast<int>(width), static_cast<int>(height));
}

bool OpenH264Encoder::prepared_for(uint32_t width, uint32_t height) const {
  return initialised_ && !coded_any_ && width_ == static_cast<int>(width) && height_ == static_cast<int>(height);
}

std::expected<void, std::string> OpenH264Encoder::restart_with_floor(int min_qp) {
  // The running instance keeps its quantiser range whatever parameter set
  // it is given: only a new initialisation takes another floor.
  auto params = params_for(encoder_, config_, width_, height_, min_qp, applied_bitrate_);
  if (!params) return std::unexpected(params.error());
  encoder_->Uninitialize();
  initialised_ = false;
  if (auto ok = start_instance(encoder_, *params); !ok) return ok;
  initialised_ = true;
  min_qp_ = min_qp;
  return {};
}

int OpenH264Encoder::floor_for(size_t limit) const {
  if (limit == 0 || key_bytes_ == 0) return kMinQp;
  const double q = key_qp_ + kQpPerHalving * std::log2(static_cast<double>(key_bytes_) / static_cast<double>(limit));
  // The last key frame came out above its floor and this one may be as
  // large or larger: the rate control's own choice does.
  if (key_qp_ > key_floor_ && q <= key_qp_) return kMinQp;
  return std::clamp(static_cast<int>(std::ceil(q)), kMinQp, kTopQp);
}

void OpenH264Encoder::set_key_limit(size_t bytes) {
  key_limit_ = bytes;
  if (initialised_ && min_qp_ > kMinQp && floor_for(bytes) <= min_qp_ - kFloorHysteresis) refresh_ = true;
}

std::expected<EncodedFrame, std::string> OpenH264Encoder::encode_once(const I420Frame& frame) {
  const int w = width_, h = height_;
  uint8_t* base = const_cast<uint8_t*>(frame.data.data());
  const std::size_t luma = static_cast<std::size_t>(w) * h;
  SSourcePicture pic{.iColorFormat = videoFormatI420,
                     .iStride = {w, w / 2, w / 2, 0},
                     .pData = {base, base + luma, base + luma * 5 / 4, nullptr},
                     .iPicWidth = w,
                     .iPicHeight = h,
                     .uiTimeStamp = 0};

  SFrameBSInfo info;
  std::memset(&info, 0, sizeof(info));
  int rc = encoder_->EncodeFrame(&pic, &info);
  coded_any_ = true;
  if (rc != 0) return std::unexpected(wels_error("EncodeFrame", rc));

  EncodedFrame out;
  if (info.eFrameType == videoFrameTypeSkip || info.eFrameType == videoFrameTypeInvalid) return out;
  size_t total = 0;
  for (int l = 0; l < info.iLayerNum; ++l) total += layer_bytes(info.sLayerInfo[l]);
  out.data.reserve(total);
  for (int l = 0; l < info.iLayerNum; ++l) {
    const SLayerBSInfo& layer = info.sLayerInfo[l];
    out.data.insert(out.data.end(), layer.pBsBuf, layer.pBsBuf + layer_bytes(layer));
  }
  out.key = info.eFrameType == videoFrameTypeIDR || info.eFrameType == videoFrameTypeI;
  return out;
}

std::expected<EncodedFrame, std::string> OpenH264Encoder::encode(const I420Frame& input, bool force_key) {
  const I420Frame& frame = resolve_uniform_frame(input, uniform_);
  const int w = static_cast<int>(std::min<uint64_t>(frame.width, 1u << 20));
  const int h = static_cast<int>(std::min<uint64_t>(frame.height, 1u << 20));
  const size_t required = static_cast<size_t>(frame.width * frame.height * 3 / 2);
  if (frame.width == 0 || frame.height == 0 || frame.data.size() < required) {
    return std::unexpected(fmt::format("openh264: zla klatka {}x{} ({} bajtow)", frame.width, frame.height,
                                       frame.data.size()));
  }
  const bool fresh = !initialised_ || w != width_ || h != height_;
  // A key frame takes the floor the limit asks for; a delta frame keeps
  // the one in force.
  if (force_key || refresh_ || fresh) {
    const int floor = floor_for(key_limit_);
    refresh_ = false;
    if (fresh) {
      min_qp_ = floor;
      if (auto ok = initialise(w, h); !ok) return std::unexpected(ok.error());
      // The very first initialisation starts with an IDR anyway.
    } else if (floor != min_qp_) {
      if (auto ok = restart_with_floor(floor); !ok) return std::unexpected(ok.error());
    } else if (coded_any_) {
      // (A prepared encoder's first frame is a key frame anyway: forcing
      // one there would make its stream differ from a new encoder's.)
      encoder_->ForceIntraFrame(true);
    }
  }

  auto out = encode_once(frame);
  if (!out || !out->key) return out;
  // A key frame the link cannot take is lost whole, and the viewer's next
  // request brings one as large again: make it again at a higher floor.
  H264QpResult qp = h264_parse(parser_, out->data);
  double per_halving = kQpPerHalving;
  for (int retry = 0; retry < kKeyRetries && key_limit_ != 0 && out->data.size() > key_limit_ && min_qp_ < kTopQp;
       ++retry) {
    const int at = qp.found ? std::max(qp.qp, min_qp_) : min_qp_;
    const size_t bytes = out->data.size();
    const double over = std::log2(static_cast<double>(bytes) / static_cast<double>(key_limit_));
    const int next = std::min(kTopQp, at + std::max(2, static_cast<int>(std::ceil(per_halving * over))));
    if (auto ok = restart_with_floor(next); !ok) return std::unexpected(ok.error());
    out = encode_once(frame);
    if (!out || !out->key) return out;
    qp = h264_parse(parser_, out->data);
    // How this picture's size answered the step guides the next one.
    const double shrunk = std::log2(static_cast<double>(bytes) / static_cast<double>(std::max<size_t>(out->data.size(), 1)));
    if (shrunk > 0.05) per_halving = std::clamp((std::max(qp.found ? qp.qp : next, next) - at) / shrunk, 3.0, 12.0);
  }
  key_bytes_ = out->data.size();
  key_qp_ = qp.found ? qp.qp : min_qp_;
  key_floor_ = min_qp_;
  return out;
}

void OpenH264Encoder::set_rate(uint32_t bitrate, uint32_t /*fps*/) {
  if (bitrate == applied_bitrate_) return;
  const int rate = static_cast<int>(std::min<uint32_t>(bitrate, 0x7FFFFFFF));
  for (ENCODER_OPTION option : {ENCODER_OPTION_MAX_BITRATE, ENCODER_OPTION_BITRATE}) {
    SBitrateInfo info{SPATIAL_LAYER_ALL, rate};
    encoder_->SetOption(option, &info);
  }
  applied_bitrate_ = bitrate;
  ++rate_changes_;
}

}  // namespace tqv_core::media
