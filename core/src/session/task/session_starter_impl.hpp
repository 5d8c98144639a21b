// The host service's way to start real session tasks on the runtime.
#pragma once

#include <memory>

#include "async/runtime.hpp"
#include "host/session_starter.hpp"
#include "session/task/session_task.hpp"

namespace tqv_core::session {

class SessionStarterImpl final : public host::SessionStarter {
 public:
  explicit SessionStarterImpl(SessionRuntime runtime);
  void start(host::SessionParams params, async::QueueReceiver<SessionMsg> inbox,
             async::QueueSender<SessionMsg> inbox_sender) override;

 private:
  SessionRuntime runtime_;
};

// Sessions on the runtime's executor, blocking pool and clock, sharing one
// encoder source and the encoder it sets up ahead; prepares the WebRTC stack
// once (a missing element is logged; every session then fails while
// negotiating). The runtime must outlive the starter's sessions.
std::shared_ptr<host::SessionStarter> make_session_starter(async::Runtime& runtime, media::PumpDeps pump_deps = {});

}  // namespace tqv_core::session
