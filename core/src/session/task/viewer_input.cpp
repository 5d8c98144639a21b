#include "session/task/viewer_input.hpp"

#include <fmt/format.h>

#include "host/host_handle.hpp"
#include "log/log.hpp"

namespace tqv_core::session {

namespace {

constexpr std::string_view kTarget = "tqv_core::session";

bool is_release(const platform::InputEvent& event) {
  if (auto* b = std::get_if<platform::MouseButton>(&event)) return !b->down;
  if (auto* k = std::get_if<platform::Key>(&event)) return !k->down;
  return false;
}

// Counts the event in the guard's window; true when the window that this
// event closes was almost all withheld and nobody was told yet.
bool count_in_window(SessionShared& s, bool withheld) {
  const auto now = s.now();
  std::lock_guard lock(s.guard_mutex);
  auto& w = s.guard_window;
  if (now - w.start < kGuardWindow) {
    ++w.count;
    if (withheld) ++w.withheld;
    return false;
  }
  const bool suspicious = !w.reported && w.count >= 20 && std::uint64_t{w.withheld} * 10 > std::uint64_t{w.count} * 9;
  w.start = now;
  w.count = 1;
  w.withheld = withheld ? 1 : 0;
  w.reported = w.reported || suspicious;
  return suspicious;
}

}  // namespace

std::string input_event_debug(const platform::InputEvent& event) {
  return std::visit(
      [](const auto& e) -> std::string {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, platform::MouseMove>) {
          return fmt::format("MouseMove {{ x: {}, y: {} }}", e.x, e.y);
        } else if constexpr (std::is_same_v<E, platform::MouseButton>) {
          return fmt::format("MouseButton {{ button: {}, down: {} }}", e.button, e.down);
        } else if constexpr (std::is_same_v<E, platform::Wheel>) {
          return fmt::format("Wheel {{ dx: {}, dy: {} }}", e.dx, e.dy);
        } else {
          return fmt::format("Key {{ down: {} }}", e.down);
        }
      },
      event);
}

bool throttle_pass(SessionShared& s, std::string_view key, std::chrono::steady_clock::duration interval) {
  const auto now = s.now();
  std::lock_guard lock(s.throttle_mutex);
  auto it = s.throttle.find(key);
  if (it == s.throttle.end()) {
    s.throttle.emplace(std::string(key), now);
    return true;
  }
  if (now - it->second < interval) return false;
  it->second = now;
  return true;
}

void apply_viewer_input(SessionShared& s, const async::QueueSender<SessionMsg>& inbox, std::uint32_t display,
                        const platform::InputEvent& event) {
  std::unique_lock gate(s.input_gate);
  // A session that has ended has no say on the desktop any more: its
  // releases have gone out, or go out after this.
  if (s.ended.load()) return;
  bool disabled = false;
  {
    std::lock_guard lock(s.guard_mutex);
    disabled = s.guard_window.disabled;
  }
  input::GuardDecision decision;
  if (disabled) {
    // Presses are still tracked, so that they can be released at the end.
    (void)s.input_filter.decide(event, [] { return platform::WindowProbe::none(); });
  } else {
    auto probe = [&] { return s.platform->probe_window(display, event); };
    decision = s.input_filter.decide(event, probe);
    // Input kept from another user's window is not this program's windows
    // swallowing the viewer's work: it stays out of the share that asks the
    // host user to switch the guard off.
    if (decision.reason != "elevated" && count_in_window(s, !decision.inject)) {
      TQV_WARN(kTarget, "sesja {}: ochrona okien Farlin blokuje >90% wejscia przez 5 s - pytam uzytkownika hosta",
               s.session_id);
      s.events.send(host::SessionEvent{host::SessionEvent::InputGuardSuspicious{s.session_id}});
    }
  }
  if (disabled || decision.inject) {
    host::note_remote_input();
    s.platform->inject(display, event);
  }
  gate.unlock();
  // A release follows its press without a look of its own: nothing new to tell.
  if (disabled || decision.reason.empty() || is_release(event)) return;
  if (!throttle_pass(s, decision.reason, kNoticeInterval)) return;
  TQV_INFO(kTarget, "sesja {}: wejscie {} {} ({})", s.session_id, decision.reason, decision.description,
           input_event_debug(event));
  inbox.send(SessionMsg{SessionMsg::InputBlocked{decision.reason}});
}

void release_held_input(SessionShared& s) {
  std::lock_guard gate(s.input_gate);
  const std::uint32_t display = s.active_display.load();
  for (const auto& release : s.input_filter.release_held()) s.platform->inject(display, release);
}

}  // namespace tqv_core::session
