/*
 * Turns calls on the handle into commands on the service's queue, and keeps the time of the last
 * injected remote input for the whole process. The calls return before the service has acted; only
 * prepare_update gives the caller something to wait on. The input time does not pass through the
 * queue: one atomic is written by the input path and compared with the system clock on request.
 */
#include "host/host_handle.hpp"

#include <atomic>
#include <chrono>

namespace tqv_core::host {

namespace {

// Zero means no remote input yet. Relaxed access is enough because the value stands alone and no
// other data is published through it.
std::atomic<uint64_t> g_last_remote_input_ms{0};

// Gives none before 1970, where the cast to unsigned would turn a negative time into a huge one.
std::optional<uint64_t> unix_now_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() < 0) return std::nullopt;
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

}  // namespace

using C = HostCommand;

void HostHandle::accept(std::string session, records::Perm perm) const { post(C::Accept{std::move(session), perm}); }
void HostHandle::reject(std::string session) const { post(C::Reject{std::move(session)}); }
void HostHandle::end_session(std::string session) const { post(C::End{std::move(session)}); }
void HostHandle::set_permission(std::string session, records::Perm perm) const {
  post(C::SetPermission{std::move(session), perm});
}
void HostHandle::send_chat(std::string session, std::string text) const {
  post(C::Chat{std::move(session), std::move(text)});
}
void HostHandle::set_password_hash(std::optional<std::string> hash) const { post(C::SetPasswordHash{std::move(hash)}); }
// The sending end travels inside the command and the caller keeps the receiver.
async::OneShotReceiver<std::monostate> HostHandle::prepare_update(std::filesystem::path path) const {
  auto [tx, rx] = async::make_oneshot<std::monostate>();
  post(C::PrepareUpdate{std::move(path), std::move(tx)});
  return std::move(rx);
}
void HostHandle::load_grace(std::filesystem::path path) const { post(C::LoadGrace{std::move(path)}); }
void HostHandle::cancel_transfer(std::string session, std::uint32_t id) const {
  post(C::CancelTransfer{std::move(session), id});
}
void HostHandle::answer_file_request(std::string session, std::uint32_t id, bool allow) const {
  post(C::AnswerFileRequest{std::move(session), id, allow});
}
void HostHandle::disable_input_guard(std::string session) const { post(C::DisableInputGuard{std::move(session)}); }

void note_remote_input_at(uint64_t unix_ms) { g_last_remote_input_ms.store(unix_ms, std::memory_order_relaxed); }

void note_remote_input() {
  // Before 1970 the value would read as "never"; 1 still means "just now".
  note_remote_input_at(unix_now_ms().value_or(1));
}

bool remote_input_within(uint64_t stored_ms, std::optional<uint64_t> now_ms, uint64_t window_ms) {
  if (stored_ms == 0) return false;
  if (!now_ms) return true;
  // A clock set back must not wrap the unsigned difference. With 5000 stored and a window of 2000,
  // now at 7000 is within, 7001 is not, and 4000 counts as zero elapsed and so is within.
  const uint64_t elapsed = *now_ms > stored_ms ? *now_ms - stored_ms : 0;
  return elapsed <= window_ms;
}

bool recent_remote_input(uint64_t window_ms) {
  return remote_input_within(g_last_remote_input_ms.load(std::memory_order_relaxed), unix_now_ms(), window_ms);
}

}  // namespace tqv_core::host
