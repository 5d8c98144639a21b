// The end of a connection as the peer should learn it. Stopping the
// pipeline drops whatever the DTLS sender still holds for the peer (the
// answer to the peer's last stream reset among it), and a peer told nothing
// more keeps its channels open until its connection times out. So before
// the stop each connected DTLS transport sends its close_notify behind what
// is queued, and the stop waits until that has left for the network.
#pragma once

#include <chrono>

typedef struct _GstElement GstElement;

namespace tqv_core::webrtc {

// For every connected DTLS encoder inside `webrtc`: the close_notify is
// queued behind its records, and this returns once it has been handed to
// the ICE sink (or after `limit`). Call it from a thread of the owner's,
// never from one of GStreamer's.
void send_close_notify(GstElement* webrtc, std::chrono::milliseconds limit);

// Lets every data-channel send inside `webrtc` that waits for room in the
// SCTP association give up at once, and refuses later ones. A peer that
// has gone acknowledges nothing more, so such a send would wait for ever,
// holding its pad, and stopping the pipeline waits for that pad: call this
// before the stop. The same thread rules as above.
void release_waiting_sends(GstElement* webrtc);

}  // namespace tqv_core::webrtc
