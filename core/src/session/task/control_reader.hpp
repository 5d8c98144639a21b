// The one reader of the viewer's "control" channel: every frame, text or
// binary, is read as a viewer message, checked against the session's
// permissions and, when admitted, dispatched. Nothing acts before the
// viewer's DTLS certificate has been checked; a closed channel ends the
// session.
#pragma once

#include <optional>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "async/queue.hpp"
#include "records/perm.hpp"
#include "records/viewer_msg.hpp"
#include "session/session_msg.hpp"
#include "session/task/session_shared.hpp"
#include "webrtc/data_channel.hpp"

namespace tqv_core::session {

inline constexpr auto kRefusalLogInterval = std::chrono::seconds(3);

// What the permission gate does with one message.
enum class Gate {
  Admit,
  Drop,         // silently
  LogRefusal,   // the throttled "no_perm" line
  RefuseFiles,  // a line and files_cancel "no_permission"
};

// Before authorisation (no perm) only hello and pake pass.
Gate control_gate(const records::ViewerMsg& msg, const std::optional<records::Perm>& perm);

// One frame of the channel: the message when the gate admits it (a refusal
// is logged or answered here).
std::optional<records::ViewerMsg> admit_control_payload(SessionShared& s, std::string_view payload,
                                                        const async::QueueSender<SessionMsg>& inbox);
// One frame of the channel, admitted and dispatched.
void on_control_payload(SessionShared& s, std::string_view payload, const async::QueueSender<SessionMsg>& inbox);

// Folds `next` into `last`, its predecessor in the queue, when only their sum
// matters: a move into the move before it (the newer position wins), a
// wheel turn into the one before it (the amounts add up, to at most what one
// event may turn). False when the two stay apart (presses, keys and the rest
// keep their order and are never dropped).
bool merge_viewer_input(records::ViewerMsg& last, const records::ViewerMsg& next);

// At most this many frames are read ahead of their dispatch.
inline constexpr std::size_t kControlBatchFrames = 4096;

// The reader's task over the channel's events; ends with their stream, at
// the close event (after the end report) or once the session has ended
// (what is still queued is dropped). Frames already waiting are read
// together and merged (merge_viewer_input) before they are dispatched.
boost::asio::awaitable<void> on_control_message(SessionSharedPtr shared,
                                                async::QueueReceiver<webrtc::ChannelEvent> events,
                                                async::QueueSender<SessionMsg> inbox);

// Installs the channel's handler and starts the reader on the executor.
void start_control_reader(boost::asio::any_io_executor executor, SessionSharedPtr shared,
                          const webrtc::DataChannelPtr& channel, async::QueueSender<SessionMsg> inbox);

}  // namespace tqv_core::session
