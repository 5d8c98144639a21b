// The host service's way to start real session tasks on the runtime.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <vector>

#include "async/runtime.hpp"
#include "host/session_starter.hpp"
#include "session/task/session_task.hpp"

namespace tqv_core::session {

class SessionStarterImpl final : public host::SessionStarter {
 public:
  explicit SessionStarterImpl(SessionRuntime runtime);
  void start(host::SessionParams params, async::QueueReceiver<SessionMsg> inbox,
             async::QueueSender<SessionMsg> inbox_sender) override;

  // Waits, on a thread outside the runtime, until every session task started
  // so far has ended, at most `limit`; true when they all have. The owner
  // calls it after the host has ended and before the runtime goes: a task
  // still asleep on the runtime's waits then would never be freed.
  bool wait_ended(std::chrono::milliseconds limit);

 private:
  SessionRuntime runtime_;
  std::mutex mutex_;
  std::vector<async::JoinHandle<void>> tasks_;  // ended ones are dropped at each start
};

// Sessions on the runtime's executor, blocking pool and clock, sharing one
// encoder source and the encoder it sets up ahead; prepares the WebRTC stack
// once (a missing element is logged; every session then fails while
// negotiating). The runtime must outlive the starter's sessions.
std::shared_ptr<SessionStarterImpl> make_session_starter(async::Runtime& runtime, media::PumpDeps pump_deps = {});

}  // namespace tqv_core::session
