// Small rewrites of webrtcbin's answer before it becomes the local
// description: webrtcbin drops the offer's H.264 format parameters (the
// answer would say nothing of the profile) and names the track after its
// transceiver.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tqv_core::webrtc {

// The parameter text of the SDP's "a=fmtp:<pt> ..." line, if any.
std::optional<std::string> fmtp_of(std::string_view sdp, std::uint8_t payload_type);

// The answer with the fmtp line of the payload type set to `fmtp` (added
// after its rtpmap line when missing), every "msid:" of an a=ssrc line set to
// "<stream> <track>", and an "a=msid:<stream> <track>" line in the media
// section that carries the payload type. Line ends become CRLF.
std::string adjust_answer(std::string_view answer, std::uint8_t payload_type, std::string_view fmtp,
                          std::string_view stream_id, std::string_view track_id);

}  // namespace tqv_core::webrtc
