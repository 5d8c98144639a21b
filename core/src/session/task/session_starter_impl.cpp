#include "session/task/session_starter_impl.hpp"

#include <algorithm>

#include "log/log.hpp"
#include "webrtc/peer_connection.hpp"

namespace tqv_core::session {

SessionStarterImpl::SessionStarterImpl(SessionRuntime runtime) : runtime_(std::move(runtime)) {}

void SessionStarterImpl::start(host::SessionParams params, async::QueueReceiver<SessionMsg> inbox,
                               async::QueueSender<SessionMsg> inbox_sender) {
  std::string name = "sesja " + params.session_id;
  auto task = async::spawn(runtime_.executor,
                           session_task(std::move(params), std::move(inbox), std::move(inbox_sender), runtime_),
                           std::move(name));
  std::lock_guard lock(mutex_);
  std::erase_if(tasks_, [](auto& t) { return t.finished(); });
  tasks_.push_back(std::move(task));
}

bool SessionStarterImpl::wait_ended(std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  std::vector<async::JoinHandle<void>> tasks;
  {
    std::lock_guard lock(mutex_);
    tasks.swap(tasks_);
  }
  bool all = true;
  for (auto& t : tasks) {
    const auto left = std::max(until - std::chrono::steady_clock::now(), std::chrono::steady_clock::duration::zero());
    if (!t.wait_for(left)) all = false;
  }
  if (!all) {
    TQV_WARN("tqv_core::session", "sesja: nie wszystkie sesje zakonczyly sie w {} ms", limit.count());
    std::lock_guard lock(mutex_);
    for (auto& t : tasks)
      if (!t.finished()) tasks_.push_back(std::move(t));
  }
  return all;
}

std::shared_ptr<SessionStarterImpl> make_session_starter(async::Runtime& runtime, media::PumpDeps pump_deps) {
  if (auto ready = webrtc::ensure_gstreamer(); !ready) {
    TQV_ERROR("tqv_core::session", "sesja: WebRTC niedostepny: {}", ready.error());
  } else {
    webrtc::warm_up_dtls();
  }
  SessionRuntime rt;
  rt.executor = runtime.executor();
  rt.blocking = &runtime.blocking_pool();
  // The runtime's clock lives as long as the runtime.
  rt.clock = std::shared_ptr<async::Clock>(&runtime.clock(), [](async::Clock*) {});
  rt.pump_deps = std::move(pump_deps);
  // One encoder source and one encoder set up ahead for all the host's
  // sessions: every request starts a session before any consent, and each
  // holding a set-up of its own would let a caller fill the memory.
  if (!rt.pump_deps.encoders) rt.pump_deps.encoders = media::default_pump_encoders();
  rt.standby = std::make_shared<media::EncoderStandby>(rt.pump_deps.encoders, runtime.blocking_pool());
  return std::make_shared<SessionStarterImpl>(std::move(rt));
}

}  // namespace tqv_core::session
