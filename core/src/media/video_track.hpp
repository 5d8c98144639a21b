// The session's H.264 video track as the pump's track writer sees it. The
// WebRTC layer implements it (packetising into RTP for the given SSRC and
// payload type); the pump never knows which stack is behind it.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

namespace tqv_core::media {

// One access unit handed to the track.
struct VideoSample {
  std::vector<uint8_t> data;  // Annex-B H.264, moved in
  std::chrono::steady_clock::time_point timestamp{};
  std::chrono::nanoseconds duration{0};
};

class VideoTrack {
 public:
  virtual ~VideoTrack() = default;
  // Returns once the stack has taken the sample, or with the stack's error
  // text. Called from one thread at a time (the pump's track writer).
  virtual std::expected<void, std::string> write_sample(VideoSample sample, uint32_t ssrc,
                                                        uint8_t payload_type) = 0;
};

using VideoTrackPtr = std::shared_ptr<VideoTrack>;

}  // namespace tqv_core::media
