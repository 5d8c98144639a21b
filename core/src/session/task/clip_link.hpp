// How the session hands its data channels to its clipboard exchange.
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include "clip/channel_handle.hpp"
#include "session/task/control_channel.hpp"

namespace tqv_core::session {

// The session's control channel as the clipboard exchange sends on it.
clip::ChannelHandlePtr clip_control_of(ControlChannelPtr control);

// Reads "clip-bin" and drops what the viewer sends, for a session without a
// clipboard exchange, so nothing piles up unread.
void start_clip_bin_drain(boost::asio::any_io_executor executor, clip::ChannelHandlePtr bin);

}  // namespace tqv_core::session
