/*
 * Takes the host out of service in a fixed order: ask it to prepare, wait for a limited time,
 * close the secondary windows, then empty the slot and send the shutdown.
 */
#include "app/hand_over.hpp"

#include <optional>

#include "async/async.hpp"

namespace farlin_remote_lib {

namespace async = tqv_core::async;
using tqv_core::host::HostCommand;

boost::asio::awaitable<void> prepare_for_update(App& app, async::Clock& clock,
                                                std::shared_ptr<std::atomic<bool>> abandoned) {
  AppState& st = *app.state;
  std::optional<async::OneShotReceiver<std::monostate>> reply;
  const auto grace = st.data_dir / "update-grace.json";
  // Without a host there is no reply to wait for, and the windows are closed straight away.
  st.host.with([&](const auto& host) {
    if (host) reply = host->prepare_update(grace);
  });
  if (reply) {
    // An answer, a host gone without one, or the limit: all go on alike.
    async::Deadline limit(clock, clock.now() + kHandOverReplyLimit);
    auto first = async::select(*reply, limit);
    co_await std::move(first);
  }
  // Read after the wait, the one place where the caller may have given up meanwhile.
  if (abandoned && abandoned->load()) co_return;

  Shell* shell = &app.shell;
  for (const auto& label : shell->window_labels()) {
    if (label == "main") continue;
    (void)shell->post([shell, label] { shell->close_window(label); });
  }
  // Moved out and reset inside the closure, so other users of the slot find it empty before the
  // shutdown is posted.
  std::optional<tqv_core::host::HostHandle> taken;
  st.host.with([&](auto& host) {
    taken = std::move(host);
    host.reset();
  });
  if (taken) taken->post(HostCommand::Shutdown{});
}

}  // namespace farlin_remote_lib
