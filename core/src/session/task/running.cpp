#include "session/task/running.hpp"

#include "async/select.hpp"
#include "clip/data_channel_handle.hpp"
#include "clip/receiver.hpp"
#include "log/log.hpp"
#include "log/outside_text.hpp"
#include "session/task/clip_link.hpp"
#include "session/task/control_reader.hpp"
#include "session/task/viewer_dispatch.hpp"
#include "session/task/viewer_input.hpp"

namespace tqv_core::session {

namespace asio = boost::asio;

namespace {
constexpr std::string_view kTarget = "tqv_core::session";
}

Running::Running(SessionSharedPtr shared, const SessionRuntime& rt, std::unique_ptr<PeerLink> peer, H264Choice codec,
                 std::uint32_t ssrc, async::QueueSender<SessionMsg> inbox_sender)
    : s_(std::move(shared)),
      rt_(rt),
      peer_(std::move(peer)),
      codec_(std::move(codec)),
      ssrc_(ssrc),
      inbox_tx_(std::move(inbox_sender)),
      liveness_(rt.liveness),
      // Without the hardware answer yet; run() asks for it before the loop.
      stream_(prepare_stream(*s_->platform, rt_.pump_deps.hw_allowed.value_or(false), codec_.profile,
                             rt_.clock->now(), unix_now_ms())) {}

Running::~Running() = default;

asio::awaitable<Running::Result> Running::run(async::QueueReceiver<SessionMsg>& inbox,
                                              async::QueueReceiver<webrtc::DataChannelPtr>& channels) {
  // An arm that throws ends the session as any end does: what the viewer
  // pressed is let go, the screen mode and the wallpaper go back, the peer
  // closes and the end is reported.
  std::optional<std::string> failure;
  try {
    co_await loop(inbox, channels);
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "nieznany wyjatek";
  }
  if (failure) TQV_ERROR(kTarget, "sesja {}: wyjatek w sesji: {}", s_->session_id, log::outside_text(*failure));
  co_return co_await end();
}

asio::awaitable<void> Running::loop(async::QueueReceiver<SessionMsg>& inbox,
                                    async::QueueReceiver<webrtc::DataChannelPtr>& channels) {
  co_await prepare_stream_state();
  // The first tick at once; ticks missed by a long handler come one by one.
  async::Interval tick(*rt_.clock, std::chrono::seconds(1), rt_.clock->now());
  tick_ = &tick;
  struct TickGone {
    async::Interval*& tick;
    ~TickGone() { tick = nullptr; }
  } tick_gone{tick_};
  bool channels_open = true;
  for (;;) {
    std::size_t ready = 0;
    if (channels_open) ready = co_await async::select(inbox, channels, tick);
    else ready = co_await async::select(inbox, tick) == 0 ? 0 : 2;
    if (ready == 0) {
      auto msg = inbox.try_recv();
      if (!msg && msg.error() == async::RecvError::Empty) continue;
      if (!msg) co_return;  // every sender gone
      if (co_await handle(std::move(msg->body))) co_return;
    } else if (ready == 1) {
      auto channel = channels.try_recv();
      if (!channel && channel.error() == async::RecvError::Closed) channels_open = false;
      if (channel) co_await on_channel(std::move(*channel));
    } else {
      tick.consume();
      co_await on_tick();
    }
  }
}

asio::awaitable<bool> Running::handle(SessionMsg::Body body) {
  using H = records::HostMsg;
  // Once the end is reported, only the close is still awaited: what the
  // viewer asked for before it no longer changes the host's desktop.
  if (s_->ended.load() && (std::holds_alternative<M::Quality>(body) || std::holds_alternative<M::Wallpaper>(body) ||
                           std::holds_alternative<M::Resize>(body) || std::holds_alternative<M::SelectDisplay>(body)))
    co_return false;
  if (auto* m = std::get_if<M::Signal>(&body)) {
    co_await on_signal(*m);
  } else if (auto* m = std::get_if<M::Waiting>(&body)) {
    send(H::Waiting{m->reason});
  } else if (auto* m = std::get_if<M::Authorized>(&body)) {
    co_await on_authorized(*m);
  } else if (auto* m = std::get_if<M::Pake>(&body)) {
    send(H::Json{m->message});
  } else if (auto* m = std::get_if<M::InputBlocked>(&body)) {
    send(H::InputBlocked{m->reason});
  } else if (auto* m = std::get_if<M::Event>(&body)) {
    on_event(*m);
  } else if (auto* m = std::get_if<M::LimitWarning>(&body)) {
    send(H::SessionLimit{m->left_secs});
  } else if (auto* m = std::get_if<M::PakeConfirm>(&body)) {
    on_pake_confirm(*m);
  } else if (auto* m = std::get_if<M::Denied>(&body)) {
    send(H::AuthDenied{m->reason});
    co_await async::sleep_for(*rt_.clock, kEndPause);
    co_return true;
  } else if (auto* m = std::get_if<M::SetPerm>(&body)) {
    co_await on_set_perm(*m);
  } else if (auto* m = std::get_if<M::Chat>(&body)) {
    send(H::Chat{m->text});
  } else if (auto* m = std::get_if<M::SelectDisplay>(&body)) {
    co_await on_select_display(*m);
  } else if (std::holds_alternative<M::Displays>(body)) {
    send(displays_msg(*s_).body);
  } else if (std::holds_alternative<M::Diag>(body)) {
    on_diag();
  } else if (auto* m = std::get_if<M::Quality>(&body)) {
    co_await on_quality(*m);
  } else if (std::holds_alternative<M::Updating>(body)) {
    send(H::Updating{});
    co_await async::sleep_for(*rt_.clock, kEndPause);
    co_return true;
  } else if (auto* m = std::get_if<M::Resize>(&body)) {
    co_await on_resize(*m);
  } else if (auto* m = std::get_if<M::Recording>(&body)) {
    on_recording(*m);
  } else if (auto* m = std::get_if<M::Wallpaper>(&body)) {
    co_await on_wallpaper(*m);
  } else if (auto* m = std::get_if<M::RefuseFiles>(&body)) {
    send(H::FilesCancel{m->id, m->reason});
  } else if (std::holds_alternative<M::DisableInputGuard>(body)) {
    on_disable_input_guard();
  } else if (auto* m = std::get_if<M::Close>(&body)) {
    s_->host_stopping.store(m->host_stopping);
    co_return true;
  } else {
    // FilesOffer, FilesGet, FilesCancel, CancelTransfer, AnswerFileRequest,
    // OwnDeviceFiles.
    co_await on_files(body);
  }
  co_return false;
}

void Running::set_control(ControlChannelPtr control) {
  control_ = std::move(control);
  if (s_->clip) s_->clip->set_control(clip_control_of(control_));
}

asio::awaitable<void> Running::on_channel(webrtc::DataChannelPtr channel) {
  const std::string& label = channel->label();
  if (label == "clip-bin" && !clip_bin_) {
    clip_bin_ = channel;
    auto bin = clip::DataChannelHandle::create(channel, rt_.clock, clip::DataChannelHandle::Events::Take);
    if (s_->clip && s_->clip->set_bin(bin)) {
      async::spawn(rt_.executor, clip::receive_clip_blobs(s_->clip, std::move(bin)), "clip_bin_receiver");
    } else {
      start_clip_bin_drain(rt_.executor, std::move(bin));
    }
    co_return;
  }
  if (label == "control" && !control_channel_) {
    control_channel_ = channel;
    set_control(control_channel_of(channel));
    start_control_reader(rt_.executor, s_, channel, inbox_tx_);
    co_return;
  }
  TQV_DEBUG(kTarget, "sesja {}: zamykam kanal {}", s_->session_id, label);
  auto close_channel = [channel] { channel->close(); };
  co_await blocking(std::move(close_channel));
}

asio::awaitable<Running::Result> Running::end() {
  s_->ended.store(true);
  clip_end_.send(true);
  if (authorized_) co_await send_summary();
  if (recording_) report(host::SessionEvent::Recording{s_->session_id, s_->from_id, false});
  // Nothing the viewer pressed stays down on the host.
  co_await release_input();
  {
    std::lock_guard lock(s_->pump_mutex);
    s_->pump.reset();
  }
  // The encoder thread sees the stop within one frame wait (or one encode)
  // and then wakes the track writer on this runtime: it is waited for last,
  // so it stops while the steps below run, and the session ends only once
  // it is done (none of it outlives the runtime it posts to).
  media::PumpSharedPtr stopping = pump_ ? pump_->shared() : nullptr;
  pump_.reset();
  co_await wallpaper_at_end();
  co_await restore_own_mode();
  // What the viewer was last told (the summary, a refusal, the update
  // notice) must have arrived before the connection goes.
  // A connection already closed or failed (the viewer's page aborts it
  // right after its bye), or that goes during the wait, delivers nothing
  // more: no wait for its answer.
  co_await close_when_delivered(*rt_.clock, *rt_.blocking, control_channel_,
                                s_->host_stopping.load() ? kEndDeliveryLimitAtHostStop : kEndDeliveryLimit,
                                s_->connection_gone);
  if (peer_) {
    auto peer = std::move(peer_);
    auto close_peer = [&peer] {
      peer->close();
      peer.reset();
    };
    co_await blocking(std::move(close_peer));
  }
  control_.reset();
  control_channel_.reset();
  clip_bin_.reset();
  if (stopping) {
    auto encoder_gone = [stopping] { stopping->wait_encoder_exited(std::chrono::seconds(5)); };
    co_await blocking(std::move(encoder_gone));
  }
  for (auto& watcher : clip_watchers_) (void)co_await watcher.join();
  clip_watchers_.clear();
  co_return Result{};
}

}  // namespace tqv_core::session
