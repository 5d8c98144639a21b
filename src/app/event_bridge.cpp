/*
 * Carries the host's events into the program: a coroutine takes them from the queue one by one,
 * converts each and hands it to the bridge. There a chain of variant tests picks the matching
 * change to the status, the device id or the session map. Window work and the final "host-event"
 * broadcast are posted to the shell instead of being run in place. An event kind without a branch
 * changes no state but still reaches the pages.
 */
#include "app/event_bridge.hpp"

#include "async/runtime.hpp"
#include "hooks/demo_hooks.hpp"
#include "hooks/test_hooks.hpp"
#include "log/log.hpp"
#include "updater/cycle.hpp"

namespace farlin_remote_lib {

// The application is held by reference across suspensions, so it must outlive this coroutine.
boost::asio::awaitable<void> forward_core_events(App& app,
                                                 tqv_core::async::QueueReceiver<tqv_core::host::HostEvent> rx) {
  while (auto event = co_await rx.recv()) host_event_bridge(app, convert_host_event(std::move(*event)));
}

namespace {

void open_accept(App& app, std::string session, bool focus) {
  Shell* shell = &app.shell;
  shell->post([shell, session = std::move(session), focus] { shell->open_accept_window(session, focus); });
}

}  // namespace

void host_event_bridge(App& app, UiEvent event) {
  AppState& st = *app.state;
  if (auto* e = std::get_if<UiEvent::Registered>(&event.body)) {
    st.status.set(SignalStatus::online(e->id, e->alias));
    // The closure reports whether the id differs from the stored one, so registering again under
    // the same id does not save the settings.
    bool changed = st.config.with([&](config::Config& c) {
      bool differs = c.device_id != e->id;
      c.device_id = e->id;
      return differs;
    });
    if (changed) (void)save_config(st);
  } else if (auto* e = std::get_if<UiEvent::SignalDisconnected>(&event.body)) {
    st.status.set(SignalStatus::offline(e->retry_in_secs));
  } else if (auto* e = std::get_if<UiEvent::IncomingRequest>(&event.body)) {
    SessionInfo info;
    info.via_invite = e->via_invite;
    info.session = e->session;
    info.from_id = e->from_id;
    info.from_name = e->from_name;
    info.from_alias = e->from_alias;
    info.message = e->message;
    info.alias_changed_recently = e->alias_changed_recently;
    // A second request for the same session replaces the entry; the session is marked active when
    // SessionStarted arrives.
    st.sessions.with([&](auto& m) { m[e->session] = std::move(info); });
    // The early return skips both the accept window and the broadcast of this request.
    if (hooks::demo_accept_all()) {
      accept_all_request(st, e->session);
      return;
    }
    open_accept(app, e->session, true);
  } else if (auto* e = std::get_if<UiEvent::SessionStarted>(&event.body)) {
    if (auto delay = claim_demo_end()) {
      auto task = demo_end_task(app.runtime.clock(), st, e->session, *delay);
      tqv_core::async::spawn(app.runtime.executor(), std::move(task), "farlin-demo-end");
    }
    // A session can start without an entry in the map. It is then built from the start event, and
    // the false result opens a window without taking the focus.
    bool known = st.sessions.with([&](auto& m) {
      auto it = m.find(e->session);
      if (it != m.end()) {
        it->second.active = true;
        it->second.perm = e->perm;
        it->second.access = e->access;
        return true;
      }
      SessionInfo info;
      info.session = e->session;
      info.from_name = e->from_name;
      info.access = e->access;
      info.perm = e->perm;
      info.active = true;
      m[e->session] = std::move(info);
      return false;
    });
    if (!known) open_accept(app, e->session, false);
  } else if (auto* e = std::get_if<UiEvent::PermChanged>(&event.body)) {
    // Looked up with find, since operator[] would create an entry for a session that has already
    // ended.
    st.sessions.with([&](auto& m) {
      if (auto it = m.find(e->session); it != m.end()) it->second.perm = e->perm;
    });
  } else if (auto* e = std::get_if<UiEvent::SessionEnded>(&event.body)) {
    st.sessions.with([&](auto& m) { m.erase(e->session); });
  } else if (auto* e = std::get_if<UiEvent::Transfer>(&event.body)) {
    if (e->state == "request" && hooks::demo_accept_all()) accept_all_file_request(st, e->session, e->id);
  } else if (auto* e = std::get_if<UiEvent::UpdateAvailable>(&event.body)) {
    // Logs the announcement and runs one cycle; a job already running
    // makes it end at once.
    if (app.updates) (void)updater::announce_update(app.updates, e->version, app.update_job);
  }

  // The JSON is built before posting, so the closure owns its text and does not refer to the
  // event, which ends with this call.
  Shell* shell = &app.shell;
  shell->post([shell, json = ui_event_json(event)] { shell->emit_all("host-event", json); });
}

}  // namespace farlin_remote_lib
