#include "session/task/session_task.hpp"

#include <random>

#include "async/runtime.hpp"
#include "identity/binding.hpp"
#include "log/log.hpp"
#include "records/host_msg.hpp"
#include "session/sdp.hpp"
#include "session/task/callbacks.hpp"
#include "session/task/control_reader.hpp"
#include "session/task/signal_data.hpp"
#include "webrtc/peer_connection.hpp"

namespace tqv_core::session {

namespace {

namespace asio = boost::asio;
using Result = std::expected<void, std::string>;
constexpr std::string_view kTarget = "tqv_core::session";
constexpr auto kEndPause = std::chrono::milliseconds(300);

std::vector<webrtc::IceServer> to_webrtc(const std::vector<host::IceServer>& servers) {
  std::vector<webrtc::IceServer> out;
  out.reserve(servers.size());
  for (const auto& s : servers) out.push_back({s.urls, s.username, s.credential});
  return out;
}

std::uint32_t random_ssrc() {
  std::random_device rd;
  return static_cast<std::uint32_t>(rd());
}

// The running phase: the loop and its handlers. Lives in run_session's frame.
class Running {
 public:
  Running(SessionSharedPtr shared, const SessionRuntime& rt, std::unique_ptr<webrtc::PeerConnection> pc,
          H264Choice codec, std::uint32_t ssrc)
      : s_(std::move(shared)), rt_(rt), pc_(std::move(pc)), codec_(std::move(codec)), ssrc_(ssrc) {}

  asio::awaitable<Result> run(async::QueueReceiver<SessionMsg>& inbox,
                              async::QueueReceiver<webrtc::DataChannelPtr>& channels) {
    async::Interval tick(*rt_.clock, std::chrono::seconds(1));
    bool channels_open = true;
    for (;;) {
      std::size_t ready = 0;
      if (channels_open) ready = co_await async::select(inbox, channels, tick);
      else ready = co_await async::select(inbox, tick) == 0 ? 0 : 2;
      if (ready == 0) {
        auto msg = inbox.try_recv();
        if (!msg && msg.error() == async::RecvError::Empty) continue;
        if (!msg) co_return co_await end();  // every sender gone
        if (co_await handle(std::move(msg->body))) co_return co_await end();
      } else if (ready == 1) {
        auto channel = channels.try_recv();
        if (!channel && channel.error() == async::RecvError::Closed) channels_open = false;
        if (channel) co_await on_channel(std::move(*channel));
      } else {
        tick.consume();
      }
    }
  }

 private:
  void send(records::HostMsg::Body msg) { send_host_msg(*s_, control_, records::HostMsg{std::move(msg)}.serialize()); }

  template <typename F>
  auto blocking(F f) {
    return async::run_blocking(*rt_.blocking, std::move(f));
  }

  // True when the message ends the session.
  asio::awaitable<bool> handle(SessionMsg::Body body) {
    using M = SessionMsg;
    if (auto* m = std::get_if<M::Signal>(&body)) {
      if (auto c = read_candidate(m->data)) {
        co_await blocking([&] { pc_->add_remote_candidate(c->mline_index, c->candidate); });
      }
    } else if (auto* m = std::get_if<M::Waiting>(&body)) {
      send(records::HostMsg::Waiting{m->reason});
    } else if (auto* m = std::get_if<M::Authorized>(&body)) {
      co_await authorize(m->perm);
    } else if (auto* m = std::get_if<M::Pake>(&body)) {
      send(records::HostMsg::Json{m->message});
    } else if (auto* m = std::get_if<M::InputBlocked>(&body)) {
      send(records::HostMsg::InputBlocked{m->reason});
    } else if (auto* m = std::get_if<M::LimitWarning>(&body)) {
      send(records::HostMsg::SessionLimit{m->left_secs});
    } else if (auto* m = std::get_if<M::PakeConfirm>(&body)) {
      std::lock_guard lock(s_->pake_confirm_mutex);
      s_->pake_confirm = m->confirm;
    } else if (auto* m = std::get_if<M::Denied>(&body)) {
      send(records::HostMsg::AuthDenied{m->reason});
      co_await async::sleep_for(*rt_.clock, kEndPause);
      co_return true;
    } else if (auto* m = std::get_if<M::SetPerm>(&body)) {
      {
        std::lock_guard lock(s_->perm_mutex);
        if (!s_->perm) co_return false;  // never grant rights before authorisation
        s_->perm = m->perm;
      }
      send(records::HostMsg::Perm{m->perm});
    } else if (auto* m = std::get_if<M::Chat>(&body)) {
      send(records::HostMsg::Chat{m->text});
    } else if (std::holds_alternative<M::Updating>(body)) {
      send(records::HostMsg::Updating{});
      co_await async::sleep_for(*rt_.clock, kEndPause);
      co_return true;
    } else if (std::holds_alternative<M::Close>(body)) {
      co_return true;
    } else {
      TQV_DEBUG(kTarget, "sesja {}: polecenie {} jeszcze nieobslugiwane", s_->session_id, body.index());
    }
    co_return false;
  }

  asio::awaitable<void> authorize(const records::Perm& perm) {
    {
      std::lock_guard lock(s_->perm_mutex);
      s_->perm = perm;
    }
    authorized_ = true;
    const auto screens = s_->platform->displays();
    const std::uint32_t active = s_->active_display.load();
    std::optional<std::string> confirm;
    {
      std::lock_guard lock(s_->pake_confirm_mutex);
      confirm = std::exchange(s_->pake_confirm, std::nullopt);
    }
    std::vector<records::ScreenInfo> listed;
    for (const auto& d : screens) listed.push_back({d.id, d.w, d.h, d.name});
    send(records::HostMsg::AuthOk{perm, listed, active, std::move(confirm)});

    auto platform = s_->platform;
    auto list_modes = [platform, active] { return platform->display_modes(active); };
    const auto modes = co_await blocking(std::move(list_modes));
    std::vector<std::string> features{"quality", "stats", "displays", "diag", "error", "clip",
                                      "chat", "recording", "perm", "clip_image", "files", "wallpaper"};
    if (!modes.empty()) features.emplace_back("resize");
    send(records::HostMsg::Caps{1, std::move(features)});

    std::uint32_t width = active < screens.size() ? screens[active].w : 0;
    if (width == 0 && !screens.empty()) width = screens.front().w;
    width = std::min(width == 0 ? kDefaultSizeCapWidth : width, kDefaultSizeCapWidth);

    auto pump_shared = std::make_shared<media::PumpShared>(width);
    auto started = media::Pump::start(s_->platform, pump_shared, pc_->video_track(), ssrc_, codec_.payload_type,
                                      static_cast<media::H264Profile>(codec_.profile), rt_.executor, rt_.pump_deps);
    if (!started) {
      TQV_WARN(kTarget, "sesja {}: {}", s_->session_id, started.error());
      s_->events.send(host::SessionEvent{host::SessionEvent::CaptureError{s_->session_id, started.error()}});
      co_return;
    }
    auto pump = std::move(*started);
    pump->set_display(active);
    pump->set_capture_width(width);
    if (auto capture = pump->start_capture(); !capture) {
      s_->events.send(host::SessionEvent{host::SessionEvent::CaptureError{s_->session_id, capture.error()}});
    }
    {
      std::lock_guard lock(s_->pump_mutex);
      s_->pump = pump_shared;
    }
    pump_ = std::move(pump);  // an earlier pump stops here
  }

  asio::awaitable<void> on_channel(webrtc::DataChannelPtr channel) {
    const std::string& label = channel->label();
    if (label == "clip-bin" && !clip_bin_) {
      clip_bin_ = channel;
      // Not read yet; the handler keeps its events from piling up.
      clip_bin_->set_handler([](webrtc::ChannelEvent) {});
      co_return;
    }
    if (label == "control" && !control_) {
      control_ = channel;
      start_control_reader(rt_.executor, s_, control_);
      co_return;
    }
    TQV_DEBUG(kTarget, "sesja {}: zamykam kanal {}", s_->session_id, label);
    auto close_channel = [channel] { channel->close(); };
    co_await blocking(std::move(close_channel));
  }

  asio::awaitable<Result> end() {
    s_->ended.store(true);
    {
      std::lock_guard lock(s_->pump_mutex);
      s_->pump.reset();
    }
    pump_.reset();
    auto pc = std::move(pc_);
    co_await blocking([&pc] { pc->close(); pc.reset(); });
    control_.reset();
    clip_bin_.reset();
    co_return Result{};
  }

  SessionSharedPtr s_;
  const SessionRuntime& rt_;
  std::unique_ptr<webrtc::PeerConnection> pc_;
  H264Choice codec_;
  std::uint32_t ssrc_;
  webrtc::DataChannelPtr control_;
  webrtc::DataChannelPtr clip_bin_;
  std::unique_ptr<media::Pump> pump_;
  bool authorized_ = false;
};

struct OfferWait {
  std::optional<RemoteOffer> offer;  // none: the session ends quietly
  std::vector<RemoteCandidate> candidates;
};

asio::awaitable<OfferWait> wait_for_offer(async::QueueReceiver<SessionMsg>& inbox) {
  OfferWait out;
  while (auto msg = co_await inbox.recv()) {
    if (std::holds_alternative<SessionMsg::Denied>(msg->body) || std::holds_alternative<SessionMsg::Close>(msg->body))
      co_return out;
    auto* signal = std::get_if<SessionMsg::Signal>(&msg->body);
    if (!signal || !signal->data.is_object() || signal->data.empty()) continue;
    if (has_sdp(signal->data)) {
      if (auto offer = read_offer(signal->data)) {
        out.offer = std::move(offer);
        co_return out;
      }
    } else if (auto c = read_candidate(signal->data)) {
      out.candidates.push_back(std::move(*c));
    }
  }
  co_return out;
}

}  // namespace

asio::awaitable<Result> run_session(SessionSharedPtr shared, host::SessionParams params,
                                    async::QueueReceiver<SessionMsg>& inbox,
                                    async::QueueSender<SessionMsg> inbox_sender, const SessionRuntime& rt) {
  (void)inbox_sender;  // for the sub-tasks that post into the inbox
  auto& s = *shared;
  auto wait = co_await wait_for_offer(inbox);
  if (!wait.offer) co_return Result{};
  const std::string offer_sdp = std::move(wait.offer->sdp);

  if (params.from_pub) {
    const nlohmann::json* proof = wait.offer->dtls_sig ? &*wait.offer->dtls_sig : nullptr;
    auto checked =
        tqv_crypto::identity::verify_dtls_binding(std::nullopt, params.from_pub, s.session_id, "viewer", offer_sdp, proof);
    if (!checked) {
      TQV_WARN(kTarget, "sesja {}: podpis DTLS podgladu nieprawidlowy ({}) - mozliwy atak, rozlaczam", s.session_id,
               tqv_crypto::identity::binding_failure_name(checked.error()));
      report_session_end(s, "failed");
      co_return Result{};
    }
    std::lock_guard lock(s.viewer_key_mutex);
    s.viewer_key = std::move(*checked);
  }

  const H264Choice codec = choose_h264_payload(offer_sdp).value_or(default_h264_choice());
  TQV_INFO(kTarget, "sesja {}: {} (PT {})", s.session_id, h264_profile_name(codec.profile), codec.payload_type);

  if (auto mid = first_media_mid(offer_sdp)) {
    std::lock_guard lock(s.media_id_mutex);
    s.media_id = *mid;
  }

  webrtc::PeerConfig config;
  config.name = s.session_id;
  config.ice_servers = to_webrtc(params.ice_servers);
  config.relay_only = params.force_relay;
  config.payload_type = codec.payload_type;
  config.fmtp = codec.fmtp;
  config.ssrc = random_ssrc();
  const std::uint32_t ssrc = config.ssrc;

  auto [channel_tx, channel_rx] = async::make_queue<webrtc::DataChannelPtr>();
  auto handler = make_peer_handler(shared, std::move(channel_tx));

  auto& pool = *rt.blocking;
  auto created = co_await async::run_blocking(
      pool, [&] { return webrtc::PeerConnection::create(std::move(config), std::move(handler)); });
  if (!created) co_return std::unexpected(created.error());
  std::unique_ptr<webrtc::PeerConnection> pc = std::move(*created);

  auto answered = co_await async::run_blocking(pool, [&]() -> std::expected<std::string, std::string> {
    if (auto set = pc->set_remote_offer(offer_sdp); !set) return std::unexpected(set.error());
    for (const auto& c : wait.candidates) pc->add_remote_candidate(c.mline_index, c.candidate);
    return pc->create_answer();
  });
  if (!answered) {
    co_await async::run_blocking(pool, [&] { pc->close(); });
    co_return std::unexpected(answered.error());
  }
  const std::string& answer_sdp = *answered;
  if (answer_sdp.empty()) {
    co_await async::run_blocking(pool, [&] { pc->close(); });
    co_return std::unexpected(std::string("brak lokalnego opisu"));
  }

  if (params.identity) {
    auto sig = tqv_crypto::identity::sign_dtls_binding(*params.identity, s.session_id, "host", answer_sdp);
    {
      std::lock_guard lock(s.fingerprints_mutex);
      s.fingerprints = {tqv_crypto::identity::normalize_fingerprints(offer_sdp),
                        tqv_crypto::identity::normalize_fingerprints(answer_sdp)};
    }
    send_signal(s, nlohmann::json{{"sdp", {{"type", "answer"}, {"sdp", answer_sdp}}}, {"dtls_sig", std::move(sig)}});
  } else {
    // A host without an identity key cannot prove who answers.
    co_await async::run_blocking(pool, [&] { pc->close(); });
    co_return std::unexpected(std::string("brak klucza urzadzenia"));
  }
  for (auto& c : take_pending_candidates(s)) send_signal(s, std::move(c));

  Running running(shared, rt, std::move(pc), codec, ssrc);
  co_return co_await running.run(inbox, channel_rx);
}

asio::awaitable<void> session_task(host::SessionParams params, async::QueueReceiver<SessionMsg> inbox,
                                   async::QueueSender<SessionMsg> inbox_sender, SessionRuntime runtime) {
  auto shared = std::make_shared<SessionShared>(params.session_id, params.from_id, params.platform, params.signal_out,
                                                params.events);
  auto result = co_await run_session(shared, std::move(params), inbox, std::move(inbox_sender), runtime);
  if (!result) TQV_WARN(kTarget, "sesja {}: {}", shared->session_id, result.error());
  report_session_end(*shared, "closed");
}

}  // namespace tqv_core::session
