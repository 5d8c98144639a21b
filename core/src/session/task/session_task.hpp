// One host session per viewer: waits for the viewer's offer, checks its
// connection binding, answers with a signed H.264 answer, takes the viewer's
// "control" and "clip-bin" channels and runs its loop over the inbox, new
// data channels and a one-second tick until the host service ends it.
#pragma once

#include <expected>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include "async/clock.hpp"
#include "async/queue.hpp"
#include "host/session_starter.hpp"
#include "media/encoder_standby.hpp"
#include "media/pump.hpp"
#include "session/liveness.hpp"
#include "session/session_msg.hpp"
#include "session/task/session_shared.hpp"

namespace tqv_core::session {

// Where a session runs: the runtime's executor for its tasks, the blocking
// pool for the WebRTC stack's blocking calls, the clock of its timers, the
// pump's seams (real encoders by default) and the host's encoder set up
// ahead, one for all its sessions (a session given none has one of its own).
struct SessionRuntime {
  boost::asio::any_io_executor executor;
  boost::asio::thread_pool* blocking = nullptr;
  std::shared_ptr<async::Clock> clock;
  media::PumpDeps pump_deps;
  std::shared_ptr<media::EncoderStandby> standby;
  // How long a silent viewer keeps what it holds pressed, and its session.
  LivenessLimits liveness;
};

inline constexpr std::uint32_t kDefaultSizeCapWidth = 3840;

// The task body: runs the session, logs its error, reports its end.
boost::asio::awaitable<void> session_task(host::SessionParams params, async::QueueReceiver<SessionMsg> inbox,
                                          async::QueueSender<SessionMsg> inbox_sender, SessionRuntime runtime);

// The body proper; an error is the WebRTC stack's text while negotiating.
boost::asio::awaitable<std::expected<void, std::string>> run_session(SessionSharedPtr shared,
                                                                     host::SessionParams params,
                                                                     async::QueueReceiver<SessionMsg>& inbox,
                                                                     async::QueueSender<SessionMsg> inbox_sender,
                                                                     const SessionRuntime& runtime);

}  // namespace tqv_core::session
