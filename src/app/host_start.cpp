/*
 * Builds a host from a copy of the settings on the blocking pool and puts it into service if no
 * later start was installed before it. The start number and the lock on host_order decide between
 * overlapping starts. Stopping uses the forwarder kept by the newest start to learn when the
 * host's events have ended.
 */
#include "app/host_start.hpp"

#include <boost/asio/post.hpp>

#include "app/event_bridge.hpp"
#include "config/signal_url.hpp"

namespace farlin_remote_lib {

using tqv_core::host::HostCommand;

void start_host(App& app) {
  // Numbered before posting, so the order is that of the calls and not of the pool's threads.
  std::uint64_t order = ++app.next_start;
  boost::asio::post(app.runtime.blocking_pool(), [&app, order] { start_host_now(app, order); });
}

void start_host_now(App& app, std::uint64_t order) {
  AppState& st = *app.state;
  config::Config c = st.config.copy();
  // A fixed override wins over a supplied resolver, and that over the built-in one.
  std::string url = app.host.signal_override  ? *app.host.signal_override
                    : app.host.resolve        ? app.host.resolve(c.signal_url)
                                              : config::resolve_signal_url(c.signal_url);
  st.effective_signal_url.set(url);

  tqv_core::host::HostConfig settings{url, c.device_key, c.name, c.device_id, std::nullopt, c.unattended_password_hash,
                                      c.force_relay};
  auto [tx, rx] = tqv_core::async::make_queue<tqv_core::host::HostEvent>();
  tqv_core::host::HostHandle handle = app.host.spawn(std::move(settings), std::move(tx));
  handle.load_grace(st.data_dir / "update-grace.json");
  handle.post(HostCommand::SetOwnDevices{c.allow_own_devices});
  handle.post(HostCommand::SetOwnDeviceFiles{c.allow_own_device_files});

  std::lock_guard order_lock(app.host_order);
  // If start 2 is installed before start 1 gets here, installed_start is 2 and 1 > 2 fails.
  bool newest = order > app.installed_start;
  if (newest) {
    app.installed_start = order;
    st.host.with([&](auto& current) {
      if (current) current->post(HostCommand::Shutdown{});
      current = handle;
    });
    st.status.set(SignalStatus::connecting());
  } else {
    // A later start got there first: this host never goes into service.
    handle.post(HostCommand::Shutdown{});
  }
  // Spawned last, so that no event of the new host lands before the status
  // went back to connecting.
  auto forward = forward_core_events(app, std::move(rx));
  auto joined = tqv_core::async::spawn(app.runtime.executor(), std::move(forward), "farlin-host-events");
  // A host passed over is drained too, but its forwarder is not kept, so stop_host waits for the
  // one in service.
  if (newest) app.forwarder = std::move(joined);
}

bool stop_host(App& app, std::chrono::milliseconds limit) {
  if (!app.state) return true;
  host_shutdown(*app.state);
  // Held during the wait as well, so a start reaching this lock is installed only afterwards.
  std::lock_guard order_lock(app.host_order);
  if (!app.forwarder) return true;
  return app.forwarder->wait_for(limit);
}

}  // namespace farlin_remote_lib
