// The retransmission budget on what webrtcbin's retransmission sender sends
// again. Charged as a packet goes, not as the viewer asks: after a loss
// burst the viewer asks again and again for packets the sender no longer
// holds, and a budget spent on those asks refused the fresh retransmissions
// (a key frame's lost packets above all, so nothing could be decoded for
// seconds).
#pragma once

#include <gst/gst.h>

#include <cstdint>

#include "webrtc/gst_ptr.hpp"
#include "webrtc/retransmit_budget.hpp"

namespace tqv_core::webrtc {

// Drops what `rtxsend` (an rtprtxsend element) sends under an SSRC other
// than `media_ssrc` (its retransmissions) beyond `budget`, which must
// outlive the probe. An empty probe when the element has no source pad.
PadProbe gate_retransmissions(GstElement* rtxsend, std::uint32_t media_ssrc, RetransmitBudget* budget);

}  // namespace tqv_core::webrtc
