// The display arms: which display is streamed, and a display mode that fits
// the viewer's window, put back when the session moves on or ends.
#include <fmt/format.h>

#include "log/log.hpp"
#include "platform/display_modes.hpp"
#include "session/task/display_holders.hpp"
#include "session/task/running.hpp"
#include "session/task/viewer_dispatch.hpp"

namespace tqv_core::session {

namespace asio = boost::asio;

namespace {
constexpr std::string_view kTarget = "tqv_core::session";
}

// Asks the platform anew on each call, which lets on_resize poll it for a mode change; an unknown
// display gives a default DisplaySize.
DisplaySize Running::display_size(std::uint32_t display) const {
  if (display == platform::kAllDisplays) {
    auto all = s_->platform->all_displays();
    return all ? DisplaySize{all->w, all->h} : DisplaySize{};
  }
  const auto screens = s_->platform->displays();
  if (display >= screens.size()) return {};
  return {screens[display].w, screens[display].h};
}

void Running::restart_capture(std::uint32_t display) {
  if (!pump_) return;
  // The quality state follows the display, its targets go to the pump.
  refit_stream(*stream_, *s_->platform, display, rt_.clock->now(), pump_.get());
  pump_->set_display(display);
  // Must follow refit_stream, which sets the targets this width is read from.
  pump_->set_capture_width(stream_->targets.width);
  if (auto capture = pump_->start_capture(); !capture) {
    report(host::SessionEvent::CaptureError{s_->session_id, capture.error()});
  }
}

asio::awaitable<void> Running::restore_own_mode() {
  if (!mode_.changed) co_return;
  // Cleared before the wait, so a second call made meanwhile returns at the check above and does
  // not release the mode twice.
  mode_.changed = false;
  auto platform = s_->platform;
  const std::uint32_t display = mode_.display;
  auto restore = [platform, display] { release_display_mode(*platform, display, true); };
  co_await blocking(std::move(restore));
}

asio::awaitable<void> Running::on_select_display(const M::SelectDisplay& m) {
  const bool all = m.id == platform::kAllDisplays;
  note_event("screen", all ? nlohmann::json{{"id", "all"}} : nlohmann::json{{"id", m.id}});
  const bool valid = all ? s_->platform->all_displays().has_value() : m.id < s_->platform->displays().size();
  if (valid) {
    // Releases the old display's mode while mode_ still names it, before the new display becomes
    // active. An id out of range changes nothing, yet the viewer still gets the display list
    // below.
    co_await restore_own_mode();
    s_->active_display.store(m.id);
    restart_capture(m.id);
  }
  send(displays_msg(*s_).body);
}

asio::awaitable<void> Running::on_resize(const M::Resize& m) {
  note_event("display_mode", nlohmann::json{{"w", m.w}, {"h", m.h}, {"restore", m.restore}});
  const std::uint32_t d = s_->active_display.load();
  if (d == platform::kAllDisplays) co_return;  // no mode for all displays together

  DisplaySize former;
  if (mode_.changed && mode_.display != d) {
    co_await restore_own_mode();
    former = display_size(d);
  } else if (mode_.changed) {
    // The size now on screen is one this session set, so the recorded one is kept. After 2560x1440
    // was changed to 1920x1080, a further resize still has 2560x1440 to go back to.
    former = mode_.former;
  } else {
    former = display_size(d);
  }
  const bool holding = mode_.changed;  // on d, after the step above

  auto platform = s_->platform;
  std::optional<platform::DisplayMode> chosen;
  if (!m.restore) {
    auto list_modes = [platform, d] { return platform->display_modes(d); };
    const auto modes = co_await blocking(std::move(list_modes));
    chosen = platform::best_display_mode(modes, m.w, m.h, former.w, former.h);
  }
  // Without a chosen mode, because the viewer asked to restore or none fitted, the goal is the
  // former size.
  const DisplaySize target = chosen ? DisplaySize{chosen->width, chosen->height} : former;

  // A display already at the target size skips the change, the wait and the capture restart; only
  // the reply is sent.
  if (display_size(d) != target) {
    platform::Status changed;
    bool asked = true;
    if (chosen) {
      auto set_mode = [platform, d, mode = *chosen, holding] {
        return set_held_display_mode(*platform, d, mode.width, mode.height, holding);
      };
      changed = co_await blocking(std::move(set_mode));
    } else {
      auto restore = [platform, d, holding] { return release_display_mode(*platform, d, holding); };
      asked = co_await blocking(std::move(restore));
    }
    if (!changed) {
      TQV_WARN(kTarget, "sesja {}: zmiana rozdzielczosci: {}", s_->session_id, changed.error());
    } else {
      // Recorded only after success, so a failed change leaves the earlier record in force. After
      // a release the flag is false and nothing is left to restore.
      mode_ = ModeRecord{chosen.has_value(), d, former};
      TQV_INFO(kTarget, "sesja {}: rozdzielczosc ekranu {} -> {}x{} (okno {}x{})", s_->session_id, d, target.w,
               target.h, m.w, m.h);
      // Another session's mode still holds the display: nothing to wait for.
      if (asked) {
        const auto since = rt_.clock->now();
        // The wait is bounded: if the size never arrives, capture restarts anyway after the
        // settling pause.
        while (display_size(d) != target && rt_.clock->now() - since < kModeWaitLimit) {
          co_await async::sleep_for(*rt_.clock, kModeWaitStep);
        }
        co_await async::sleep_for(*rt_.clock, kModeSettle);
        restart_capture(d);
      }
    }
  }
  // Read again instead of reusing the target, since the change may have failed or not taken
  // effect; the viewer is told the real size.
  const DisplaySize now = display_size(d);
  send(records::HostMsg::Resize{now.w, now.h, former.w, former.h, mode_.changed});
}

}  // namespace tqv_core::session
