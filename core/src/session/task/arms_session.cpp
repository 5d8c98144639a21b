// The inbox arms of consent and permissions: signalling after the answer,
// authorisation with the pump's start, permission changes, recording and the
// input guard switch.
#include "log/log.hpp"
#include "session/task/running.hpp"
#include "session/task/signal_data.hpp"
#include "session/task/viewer_input.hpp"

namespace tqv_core::session {

namespace asio = boost::asio;

namespace {
constexpr std::string_view kTarget = "tqv_core::session";
}

asio::awaitable<void> Running::on_signal(const M::Signal& m) {
  // Only candidates count now; a second offer is dropped.
  auto candidate = read_candidate(m.data);
  // An empty candidate string stops here and never reaches the peer; the dereference is safe to
  // evaluate only because the first test has already ruled out a failed read.
  if (!candidate || candidate->candidate.empty()) co_return;
  PeerLink* peer = peer_.get();
  // The work holds a bare pointer, so peer_ has to keep its object until the awaited blocking call
  // has returned. The candidate is moved in because the work must own its strings.
  auto add = [peer, c = std::move(*candidate)] { peer->add_remote_candidate(c.mline_index, c.candidate); };
  co_await blocking(std::move(add));
}

// Only stores the value: it leaves with the next AuthOk that on_authorized sends. A second confirm
// arriving before that replaces the first.
void Running::on_pake_confirm(const M::PakeConfirm& m) {
  std::lock_guard lock(s_->pake_confirm_mutex);
  s_->pake_confirm = m.confirm;
}

// Can run more than once in a session: each run sends AuthOk and Caps and starts a new pump, while
// authorized_ limits the event note to the first.
asio::awaitable<void> Running::on_authorized(const M::Authorized& m) {
  // From this line the control gate sees a permission, so hello and pake are dropped and the other
  // messages are judged by its flags, even before AuthOk has been sent.
  s_->perm->set(m.perm);
  if (!authorized_) {
    authorized_ = true;
    note_event("authorized", nlohmann::json{{"perm", m.perm.to_value()}});
  }
  const std::uint32_t active = s_->active_display.load();
  std::optional<std::string> confirm;
  {
    std::lock_guard lock(s_->pake_confirm_mutex);
    // Taking the value empties the slot, so a repeated authorisation sends AuthOk without a
    // confirm unless a new one has arrived in between.
    confirm = std::exchange(s_->pake_confirm, std::nullopt);
  }
  std::vector<records::ScreenInfo> screens;
  for (const auto& d : s_->platform->displays()) screens.push_back({d.id, d.w, d.h, d.name});
  send(records::HostMsg::AuthOk{m.perm, std::move(screens), active, std::move(confirm)});

  auto platform = s_->platform;
  auto list_modes = [platform, active] { return platform->display_modes(active); };
  const auto modes = co_await blocking(std::move(list_modes));
  send(records::HostMsg::Caps{1, records::caps_features(!modes.empty())});

  PeerLink* peer = peer_.get();
  auto read_types = [peer] { return peer->sender_payload_types(); };
  const auto types = co_await blocking(std::move(read_types));
  // The sender's first payload type wins; the codec's own number serves only when the sender lists
  // none.
  const std::uint8_t payload_type = types.empty() ? codec_.payload_type : types.front();

  // The quality state fitted to the display streamed now, its targets first
  // in the new pump's settings.
  refit_stream(*stream_, *s_->platform, active, rt_.clock->now(), nullptr);
  const std::uint32_t width = stream_->targets.width;
  auto pump_shared = std::make_shared<media::PumpShared>(width);
  // The targets must be in the shared state before the pump starts on it, and they are valid only
  // after the refit above.
  store_targets(*pump_shared, stream_->targets);
  auto started = media::Pump::start(s_->platform, pump_shared, peer_->video_track(), ssrc_, payload_type,
                                    static_cast<media::H264Profile>(codec_.profile), rt_.executor, rt_.pump_deps);
  // A pump that fails to start does not undo the authorisation: the error is reported, pump_ and
  // the shared pointer keep what they held, and the clipboard step below still runs.
  if (!started) {
    TQV_WARN(kTarget, "sesja {}: {}", s_->session_id, started.error());
    report(host::SessionEvent::CaptureError{s_->session_id, started.error()});
  } else {
    auto pump = std::move(*started);
    pump->set_display(active);
    pump->set_capture_width(width);
    // A capture error is only reported. The pump is kept and published all the same, so later
    // key-frame and bitrate requests go to it.
    if (auto capture = pump->start_capture(); !capture) {
      report(host::SessionEvent::CaptureError{s_->session_id, capture.error()});
    }
    {
      // The peer callbacks copy this pointer under the same mutex on the stack's threads.
      // Publishing before pump_ is replaced sends their requests to the new pump by the time the
      // earlier one stops.
      std::lock_guard lock(s_->pump_mutex);
      s_->pump = pump_shared;
    }
    pump_ = std::move(pump);  // an earlier pump stops here
  }
  co_await clip_on_authorized();
}

asio::awaitable<void> Running::on_set_perm(const M::SetPerm& m) {
  // The lambda works on the slot itself and returns whether a permission was there to replace. On
  // an empty slot nothing is sent, noted or stopped.
  const bool replaced = s_->perm->with([&](std::optional<records::Perm>& perm) {
    if (!perm) return false;  // never grant rights before authorisation
    perm = m.perm;
    return true;
  });
  if (!replaced) co_return;
  send(records::HostMsg::Perm{m.perm});
  note_event("perm", nlohmann::json{{"perm", m.perm.to_value()}});
  // Keys and buttons held when input is taken away would stay down.
  if (!m.perm.input) co_await release_input();
  co_await stop_revoked_transfers(m.perm);
  // The new permission is already in place here, so a viewer that asks to record again after this
  // notice is denied by on_recording.
  if (recording_ && !m.perm.recording) {
    recording_ = false;
    send(records::HostMsg::Recording{false, false, "revoked"});
    report(host::SessionEvent::Recording{s_->session_id, s_->from_id, false});
  }
}

void Running::on_recording(const M::Recording& m) {
  const auto perm = s_->perm->get();
  // Switching off is accepted even without a permission; only switching on needs the recording
  // right. With the right missing, on=false is confirmed and on=true is answered "denied".
  const bool accepted = !m.on || (perm && perm->recording);
  if (!accepted) {
    TQV_INFO(kTarget, "sesja {}: nagrywanie - odmowa (brak uprawnienia)", s_->session_id);
    send(records::HostMsg::Recording{false, false, "denied"});
    return;
  }
  note_event("recording", nlohmann::json{{"on", m.on}});
  send(records::HostMsg::Recording{m.on, true, std::nullopt});
  // A repeated request is still noted and confirmed to the viewer, but the host service hears only
  // of changes: on, on, off gives three confirmations and two reports.
  if (m.on == recording_) return;
  recording_ = m.on;
  TQV_INFO(kTarget, "sesja {}: nagrywanie {}", s_->session_id, m.on ? "start" : "stop");
  report(host::SessionEvent::Recording{s_->session_id, s_->from_id, m.on});
}

void Running::on_disable_input_guard() {
  TQV_WARN(kTarget, "sesja {}: ochrona okien Farlin wylaczona przez uzytkownika hosta", s_->session_id);
  std::lock_guard lock(s_->guard_mutex);
  s_->guard_window.disabled = true;
}

asio::awaitable<void> Running::release_input() {
  // The copy keeps the shared session state alive for as long as the blocking work needs it.
  auto shared = s_;
  auto release = [shared] { release_held_input(*shared); };
  co_await blocking(std::move(release));
}

}  // namespace tqv_core::session
