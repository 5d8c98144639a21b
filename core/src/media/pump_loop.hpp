// The body of the encoder thread "tqv-encoder": paces the stream to the
// session's frame rate, tops up a still screen, serves key-frame requests,
// chooses and replaces the main encoder and falls back to software after
// hardware failures, and hands each access unit to the track writer.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "media/encoder.hpp"
#include "media/h264_parse.hpp"
#include "media/pump_channel.hpp"
#include "media/pump_encoders.hpp"
#include "media/pump_shared.hpp"

namespace tqv_core::media {

class StandbyClaim;

using MonoNow = std::function<std::chrono::steady_clock::time_point()>;

// Key frames the viewer asks for through the flag come at most this often;
// requests in between leave the flag raised for the next allowed frame. A
// key frame the pump owes after throwing a sample away is not held by it.
inline constexpr std::chrono::milliseconds kKeyframeRequestGap{300};
// Over any 5 s the output stays within 1.25 x the target bitrate: a bucket
// of one second of the target, filled at this factor of it.
inline constexpr double kSentFill = 1.04;
// Once the link has refused key frames, a key frame stays within this many
// seconds of the target bitrate: a slow link's queue in front of a sender
// that does not pace takes no more, and a key frame that loses a packet is
// lost whole and asked for again. Until then key frames are as large as the
// picture needs (a good link takes them, and the quantiser floor a limit
// brings would hold for the delta frames after it too).
inline constexpr double kKeyFrameSeconds = 0.3;
// A target below this share of the one before is a sharp fall.
inline constexpr double kSharpFall = 0.7;
size_t key_frame_limit(uint32_t bitrate);
// What the pump may send: the bitrate, or the link's limit under it.
uint32_t sendable(const PumpSettings& s);
// A key-frame request this soon after a key frame went out says that it did
// not arrive (or something right after it); this many in a row say the link
// cannot take key frames of that size. One alone may be a viewer that was
// not ready for the first key frame.
inline constexpr std::chrono::seconds kKeyRefusedWithin{2};
inline constexpr int kKeyRefusalsForLimit = 2;

// 3 x bitrate within 8..40 Mbit/s.
uint32_t boost_bitrate(uint32_t bitrate);
// The largest even size within the software encoder's limit with the
// frame's aspect ratio.
std::pair<uint64_t, uint64_t> fit_to_software_limit(uint64_t width, uint64_t height);

class PumpLoop {
 public:
  PumpLoop(PumpSharedPtr shared, SampleSender sender, H264Profile profile, std::shared_ptr<PumpEncoders> encoders,
           MonoNow now, bool hw_allowed);
  ~PumpLoop();

  // One pass of the loop; false once the loop has ended.
  bool pass();
  // The end of the loop: encoders, frame and the sender go.
  void finish();

  bool hw_allowed() const { return hw_allowed_; }
  // Served once the first main encoder is made (it may be the one the host
  // set up ahead for this session's consent).
  void serve_on_first_encoder(std::shared_ptr<StandbyClaim> claim) { claim_ = std::move(claim); }

 private:
  struct Applied {
    uint32_t bitrate, fps, capture_width;
    bool software_only, refine;
    std::optional<uint32_t> cap;  // none: off
    size_t key_limit;
    bool operator==(const Applied&) const = default;
  };

  // How long the next wait for a frame may last.
  std::chrono::milliseconds sleep_before_next(std::chrono::steady_clock::duration interval) const;
  bool make_main(const PumpSettings& s, uint64_t w, uint64_t h);
  void main_route(const PumpSettings& s, bool due, bool still, bool key_request);
  // False when no refinement encoder could be had (the pass goes main).
  bool refine_route(const PumpSettings& s, bool still, bool key_request);
  void send(std::vector<uint8_t> data, std::chrono::steady_clock::time_point timestamp, bool key);
  // Whether the refinement encoder's key frames fit what the link takes.
  bool refinement_fits(uint32_t bitrate) const;
  // Whether a key-frame request may be served now.
  bool key_request_allowed(std::chrono::steady_clock::time_point now) const;
  // Whether the next output, expected as large as the last one of its kind
  // (key frame or not), fits the window's budget at this bitrate. A key
  // frame the picture needs only waits until what was sent before is paid.
  bool within_budget(std::chrono::steady_clock::time_point now, uint32_t bitrate, bool key, bool needed);
  void note_sent(size_t bytes, bool key);
  // Counts key-frame requests that follow a key frame closely.
  void watch_key_requests(std::chrono::steady_clock::time_point now);
  const I420Frame& fitted_for_software(const I420Frame& frame);

  PumpSharedPtr shared_;
  SampleSender sender_;
  H264Profile profile_;
  std::shared_ptr<PumpEncoders> encoders_;
  MonoNow now_;
  std::shared_ptr<StandbyClaim> claim_;

  bool hw_allowed_;
  uint32_t error_count_ = 0;
  std::optional<I420Frame> frame_;
  bool new_frame_ = false;
  std::chrono::steady_clock::time_point last_new_;
  std::chrono::steady_clock::time_point last_encode_;
  bool boosted_ = true;
  EncoderPtr main_;
  uint64_t main_w_ = 0, main_h_ = 0;
  bool sent_any_ = false;
  EncoderPtr refine_;
  uint64_t refine_w_ = 0, refine_h_ = 0;
  bool refined_last_ = false;
  std::optional<Applied> applied_;
  H264ParserState parser_;
  std::optional<std::chrono::steady_clock::time_point> last_requested_key_;
  std::optional<std::chrono::steady_clock::time_point> bucket_at_;
  double tokens_ = 0;  // bytes; below 0 after a frame larger than the bucket
  double bucket_rate_ = 0;  // bit/s the bucket was last filled at
  size_t last_key_bytes_ = 0, last_delta_bytes_ = 0;
  bool over_budget_ = false;  // then the held frame waits for the next wake
  bool key_owed_ = false;     // a sample was thrown away: the viewer's picture is broken
  std::optional<std::chrono::steady_clock::time_point> last_key_sent_;
  bool request_after_key_ = false;  // the request since the last key frame is counted
  int key_refusals_ = 0;
  bool key_limited_ = false;  // for the rest of the session
  size_t refine_key_bytes_ = 0;  // the refinement encoder's last key frame

  I420Frame scaled_;
  std::optional<std::chrono::steady_clock::time_point> last_scale_warning_;
  bool finished_ = false;
};

// Runs the loop until it ends; what the encoder thread does.
void pump_loop(PumpSharedPtr shared, SampleSender sender, H264Profile profile,
               std::shared_ptr<PumpEncoders> encoders, MonoNow now, bool hw_allowed,
               std::shared_ptr<StandbyClaim> claim = nullptr);

}  // namespace tqv_core::media
