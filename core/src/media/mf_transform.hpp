// The small slice of a Media Foundation H.264 encoder transform that the
// MfEncoder logic drives, as an interface of our own. On Windows a thin
// adapter wraps IMFTransform, ICodecAPI, IMFMediaEventGenerator and
// IMFActivate; elsewhere no transform is registered, and tests script fakes.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tqv_core::media::mf {

using HResult = int32_t;

constexpr HResult kOk = 0;
constexpr HResult kEFail = static_cast<HResult>(0x80004005u);
constexpr HResult kClassNotRegistered = static_cast<HResult>(0x80040154u);  // REGDB_E_CLASSNOTREG
constexpr HResult kChangedMode = static_cast<HResult>(0x80010106u);         // RPC_E_CHANGED_MODE
constexpr HResult kNotAccepting = static_cast<HResult>(0xC00D36B5u);        // MF_E_NOTACCEPTING
constexpr HResult kStreamChange = static_cast<HResult>(0xC00D6D61u);        // MF_E_TRANSFORM_STREAM_CHANGE
constexpr HResult kNeedMoreInput = static_cast<HResult>(0xC00D6D72u);       // MF_E_TRANSFORM_NEED_MORE_INPUT
constexpr HResult kNoEventsAvailable = static_cast<HResult>(0xC00D3E80u);   // MF_E_NO_EVENTS_AVAILABLE

inline bool failed(HResult hr) { return hr < 0; }

// ProcessMessage codes.
constexpr uint32_t kBeginStreaming = 0x10000000;
constexpr uint32_t kEndStreaming = 0x10000001;
constexpr uint32_t kStartOfStream = 0x10000003;

// Output stream flags.
constexpr uint32_t kProvidesSamples = 0x100;
constexpr uint32_t kCanProvideSamples = 0x200;

// Event types.
constexpr uint32_t kNeedInputEvent = 601;
constexpr uint32_t kHaveOutputEvent = 602;

enum class Subtype { H264, NV12 };

struct MediaType {
  bool video = true;
  Subtype subtype = Subtype::H264;
  uint32_t avg_bitrate = 0;
  uint64_t width = 0;
  uint64_t height = 0;
  uint32_t fps_num = 0;
  uint32_t fps_den = 1;
  uint32_t par_num = 1;
  uint32_t par_den = 1;
  uint32_t interlace = 2;  // progressive
  uint32_t profile = 0;    // MF_MT_MPEG2_PROFILE (output only)
  std::vector<uint8_t> sequence_header;  // MF_MT_MPEG_SEQUENCE_HEADER
};

struct Sample {
  std::vector<uint8_t> data;
  int64_t time = 0;      // 100 ns
  int64_t duration = 0;  // 100 ns
  std::optional<uint32_t> clean_point;  // MFSampleExtension_CleanPoint
};

struct Event {
  uint32_t type = 0;
  HResult status = kOk;
};

enum class CodecProp {
  LowLatencyMode,
  RateControlMode,
  MeanBitRate,
  DefaultBPictureCount,
  GopSize,
  MaxQp,
  ForceKeyFrame,
};

class CodecApi {
 public:
  virtual ~CodecApi() = default;
  virtual HResult set_value(CodecProp prop, uint32_t value) = 0;
};

class Transform {
 public:
  virtual ~Transform() = default;
  // GetAttributes gave a store (else the transform counts as synchronous).
  virtual bool has_attributes() = 0;
  // MF_TRANSFORM_ASYNC reads non-zero.
  virtual bool is_async() = 0;
  virtual HResult set_async_unlock() = 0;
  virtual HResult set_low_latency() = 0;
  // Query for IMFMediaEventGenerator; fails when there is none.
  virtual HResult query_events() = 0;
  // Null when the transform has no ICodecAPI; owned by the transform.
  virtual CodecApi* codec_api() = 0;

  virtual HResult set_output_type(const MediaType& type) = 0;
  virtual HResult set_input_type(const MediaType& type) = 0;
  virtual HResult get_output_stream_info(uint32_t& flags, uint32_t& cb_size) = 0;
  virtual HResult get_output_available_type(uint32_t index, MediaType& type) = 0;
  virtual HResult get_output_current_type(MediaType& type) = 0;
  virtual HResult process_message(uint32_t message) = 0;
  virtual HResult process_input(const Sample& sample) = 0;
  // `sample` holds our buffer (its capacity reserved) or is empty when the
  // transform provides samples; on success it holds the output, or stays
  // empty when the transform gave none.
  virtual HResult process_output(std::optional<Sample>& sample) = 0;
  // GetEvent with MF_EVENT_FLAG_NO_WAIT.
  virtual HResult get_event(Event& event) = 0;
};

// One entry of the hardware enumeration (IMFActivate).
class Activation {
 public:
  virtual ~Activation() = default;
  virtual std::optional<std::string> friendly_name() = 0;
  virtual HResult activate(std::unique_ptr<Transform>& transform) = 0;
  virtual void shutdown_object() = 0;
};

// The process's Media Foundation services.
class Runtime {
 public:
  virtual ~Runtime() = default;
  virtual HResult co_initialize() = 0;  // COINIT_MULTITHREADED
  virtual void co_uninitialize() = 0;
  virtual HResult startup() = 0;  // MFStartup(MF_VERSION, MFSTARTUP_LITE)
  virtual void shutdown() = 0;
  // MFTEnumEx over hardware H.264 encoders taking NV12, sorted.
  virtual HResult enum_hardware(std::vector<std::unique_ptr<Activation>>& out) = 0;
  // CoCreateInstance(CLSID_MSH264EncoderMFT).
  virtual HResult create_software(std::unique_ptr<Transform>& out) = 0;
  // The system's message text for an HRESULT.
  virtual std::string message(HResult hr) = 0;
  virtual void sleep_ms(uint32_t ms) = 0;
  virtual int64_t now_ms() = 0;  // monotonic
};

// The runtime of this machine: Linux has no Media Foundation, so COM and
// MFStartup succeed trivially but no transform is registered.
std::shared_ptr<Runtime> system_runtime();

}  // namespace tqv_core::media::mf
