// The state one session shares with its peer-connection callbacks and its
// sub-tasks. Every field has its own lock or is atomic; nobody holds two of
// these locks at once (but for the input gate, see there) or waits while
// holding one.
#pragma once

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "async/clock.hpp"
#include "async/queue.hpp"
#include "clip/cells.hpp"
#include "clip/clip_session.hpp"
#include "host/session_event.hpp"
#include "input/input_guard.hpp"
#include "media/pump_shared.hpp"
#include "platform/platform.hpp"
#include "records/perm.hpp"
#include "records/signal_msg.hpp"

namespace tqv_core::session {

// The input guard's counting window: when nearly all input of a window is
// withheld, the host user is asked once whether to switch the guard off.
struct GuardWindow {
  std::chrono::steady_clock::time_point start{};
  std::uint32_t count = 0;
  std::uint32_t withheld = 0;
  bool disabled = false;
  bool reported = false;
};

struct SessionShared {
  // Without a clock the session's throttles and windows use steady time.
  SessionShared(std::string session_id_, std::string from_id_, platform::PlatformPtr platform_,
                async::QueueSender<records::SignalOut> signal_out_, async::QueueSender<host::SessionEvent> events_,
                std::shared_ptr<async::Clock> clock_ = nullptr)
      : session_id(std::move(session_id_)),
        from_id(std::move(from_id_)),
        platform(std::move(platform_)),
        signal_out(std::move(signal_out_)),
        events(std::move(events_)),
        clock(std::move(clock_)) {
    guard_window.start = now();
  }

  const std::string session_id;
  const std::string from_id;
  const platform::PlatformPtr platform;
  const async::QueueSender<records::SignalOut> signal_out;
  const async::QueueSender<host::SessionEvent> events;
  const std::shared_ptr<async::Clock> clock;

  std::chrono::steady_clock::time_point now() const {
    return clock ? clock->now() : std::chrono::steady_clock::now();
  }

  // The granted permissions; absent until the host service authorises.
  // Shared with the session's clipboard exchange.
  const std::shared_ptr<clip::PermCell> perm = std::make_shared<clip::PermCell>();

  // Normalised DTLS fingerprint lists of the viewer's offer and our answer.
  std::mutex fingerprints_mutex;
  std::pair<std::string, std::string> fingerprints;

  std::mutex pake_confirm_mutex;
  std::optional<std::string> pake_confirm;

  // The viewer key the offer's binding verified against.
  std::mutex viewer_key_mutex;
  std::optional<std::string> viewer_key;

  std::atomic<bool> hello_seen{false};
  // The session was closed because the whole host stops: the process ends
  // right after, within a few seconds for all its sessions.
  std::atomic<bool> host_stopping{false};
  std::atomic<bool> pake_seen{false};

  // Presses and releases of remote input with the guard's decision for each
  // press (locked inside).
  input::InputGuard input_filter;

  // Held across one event's look, decision and injection, and across the
  // releases of what remote input holds, so that no press of this session
  // can reach the desktop after the releases have gone out. Taken before any
  // other lock of the input path, never the other way round.
  std::mutex input_gate;

  std::mutex guard_mutex;
  GuardWindow guard_window;

  // The instant of the last log line or notice per short reason ("no_perm",
  // "own_window", ...).
  std::mutex throttle_mutex;
  std::map<std::string, std::chrono::steady_clock::time_point, std::less<>> throttle;

  // The host clipboard text last seen, so that a viewer's own text is not
  // offered back to it. Shared with the host clipboard watcher.
  const std::shared_ptr<clip::TextCell> last_clip_text = std::make_shared<clip::TextCell>();

  // The session's clipboard and transfer state; made by the session task
  // (none in tests that do not need it).
  clip::ClipSessionPtr clip;

  // The first media id of the offer; the sdpMid of our candidates.
  std::mutex media_id_mutex;
  std::string media_id = "0";

  // Local candidates held back until the answer has gone out; absent after.
  std::mutex pending_mutex;
  std::optional<std::vector<nlohmann::json>> pending_candidates = std::vector<nlohmann::json>{};

  std::atomic<std::uint32_t> active_display{0};
  std::atomic<bool> diag_busy{false};
  // Set once by the first end report or by the task's own end.
  std::atomic<bool> ended{false};

  // The viewer's DTLS certificate matched the offer's fingerprints. Until it
  // has, no frame goes out and no data-channel message is acted on.
  std::atomic<bool> dtls_verified{false};
  // The connection closed or failed: nothing sent on it arrives any more.
  std::atomic<bool> connection_gone{false};

  // The running pump's shared record, for key-frame requests from the viewer
  // (none while no pump runs).
  std::mutex pump_mutex;
  media::PumpSharedPtr pump;

  template <typename T, typename M>
  static T copy(M& mutex, const T& value) {
    std::lock_guard lock(mutex);
    return value;
  }
};

using SessionSharedPtr = std::shared_ptr<SessionShared>;

}  // namespace tqv_core::session
