/*
 * Collects a diagnostic report on the blocking pool and sends it over the control channel, one
 * collection at a time per session. start_diag claims the shared busy flag and spawns the task,
 * whose guard releases it on the way out. The diag permission is read after the collection, right
 * before sending.
 */
#include "session/task/diag_task.hpp"

#include <utility>

#include "async/runtime.hpp"
#include "log/log.hpp"

namespace tqv_core::session {
namespace {

constexpr std::string_view kTarget = "tqv_core::session";

// Clears the busy flag however the task ends, its frame being dropped with
// the runtime included.
class BusyGuard {
 public:
  // Holds its own reference, so the flag it clears still exists when the task ends.
  explicit BusyGuard(SessionSharedPtr shared) : shared_(std::move(shared)) {}
  ~BusyGuard() { shared_->diag_busy.store(false); }
  BusyGuard(const BusyGuard&) = delete;
  BusyGuard& operator=(const BusyGuard&) = delete;

 private:
  SessionSharedPtr shared_;
};

bool diag_allowed(SessionShared& s) {
  const auto perm = s.perm->get();
  return perm && perm->diag;
}

}  // namespace

boost::asio::awaitable<void> diag_task(SessionSharedPtr shared, ControlChannelPtr control,
                                       boost::asio::thread_pool& blocking) {
  BusyGuard guard(shared);
  platform::DiagReport report = nullptr;
  auto platform = shared->platform;
  auto collect = [platform]() -> platform::DiagReport {
    // Thrown inside the pool work so that a missing platform takes the same path as a failed
    // collection: a null report, which is still sent.
    if (!platform) throw std::runtime_error("no platform");
    return platform->diagnostics();
  };
  try {
    report = co_await async::run_blocking(blocking, std::move(collect));
  } catch (const std::exception& e) {
    TQV_DEBUG(kTarget, "sesja {}: diagnostyka nieudana: {}", shared->session_id, e.what());
    report = nullptr;
  } catch (...) {
    report = nullptr;
  }

  if (!control) co_return;
  // The collection takes seconds; the viewer may have lost the right to see
  // the host's details meanwhile.
  if (!diag_allowed(*shared)) {
    TQV_INFO(kTarget, "sesja {}: raport diagnostyczny odrzucony - uprawnienie diag cofniete", shared->session_id);
    co_return;
  }
  send_host_msg(control, records::HostMsg::DiagReport{std::move(report)});
}

bool start_diag(boost::asio::any_io_executor executor, boost::asio::thread_pool& blocking, SessionSharedPtr shared,
                ControlChannelPtr control) {
  // Claims the flag in one step: of two simultaneous requests one gets false back and starts the
  // task, the other returns without touching the running one.
  if (shared->diag_busy.exchange(true)) return false;
  async::spawn(executor, diag_task(std::move(shared), std::move(control), blocking), "diag_task");
  return true;
}

}  // namespace tqv_core::session
