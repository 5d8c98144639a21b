// The reader of the viewer's "control" channel, as far as the session
// dispatches it yet: the first hello goes to the host service (its consent
// decision needs it) and a closed channel ends the session. Nothing is acted
// on before the viewer's DTLS certificate has been checked.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "async/queue.hpp"
#include "session/task/session_shared.hpp"
#include "webrtc/data_channel.hpp"

namespace tqv_core::session {

// One text message of the control channel.
void on_control_text(SessionShared& s, std::string_view text);

// Installs the channel's handler and starts the reader on the executor; it
// ends with the channel.
void start_control_reader(boost::asio::any_io_executor executor, SessionSharedPtr shared,
                          const webrtc::DataChannelPtr& channel);

// Sends one host message on the control channel; failures are logged.
void send_host_msg(const SessionShared& s, const webrtc::DataChannelPtr& channel, const std::string& text);

}  // namespace tqv_core::session
