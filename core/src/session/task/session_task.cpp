/*
 * Runs one viewer's session as a coroutine, from its first inbox message to its reported end.
 * session_task builds the shared state and catches what is thrown; within it the encoder claim and
 * the clipboard link are set up, and run_session then waits for an offer, checks its binding,
 * negotiates the connection and hands connection, codec and queues to Running. The order carries
 * meaning: the encoder is claimed before the wait, and the fingerprints are stored before the
 * answer leaves. Calls on the peer connection made here go to the blocking pool, so they do not
 * hold the executor's threads.
 */
#include "session/task/session_task.hpp"

#include <exception>
#include <random>

#include "async/free_memory.hpp"
#include "async/runtime.hpp"
#include "identity/binding.hpp"
#include "log/log.hpp"
#include "log/outside_text.hpp"
#include "media/pump_encoders.hpp"
#include "session/task/stream_state.hpp"
#include "records/host_msg.hpp"
#include "session/sdp.hpp"
#include "session/task/callbacks.hpp"
#include "session/task/peer_link.hpp"
#include "session/task/running.hpp"
#include "session/task/signal_data.hpp"
#include "webrtc/peer_connection.hpp"

namespace tqv_core::session {

namespace {

namespace asio = boost::asio;
using Result = std::expected<void, std::string>;
constexpr std::string_view kTarget = "tqv_core::session";

std::vector<webrtc::IceServer> to_webrtc(const std::vector<host::IceServer>& servers) {
  std::vector<webrtc::IceServer> out;
  out.reserve(servers.size());
  for (const auto& s : servers) out.push_back({s.urls, s.username, s.credential});
  return out;
}

// Drawn once per connection: the same number goes into the peer's configuration and to Running,
// and the two have to agree.
std::uint32_t random_ssrc() {
  std::random_device rd;
  return static_cast<std::uint32_t>(rd());
}

// Candidates may arrive ahead of the offer they belong to; they are kept in arrival order and
// applied once the offer is set.
struct OfferWait {
  std::optional<RemoteOffer> offer;  // none: the session ends quietly
  std::vector<RemoteCandidate> candidates;
};

// Consumes the inbox up to and including the offer and leaves the rest for Running. Two candidates
// followed by an offer give that offer with two candidates; a close, a denial or the end of the
// queue gives no offer, whatever candidates came before.
asio::awaitable<OfferWait> wait_for_offer(SessionShared& s, async::QueueReceiver<SessionMsg>& inbox) {
  OfferWait out;
  while (auto msg = co_await inbox.recv()) {
    if (auto* close = std::get_if<SessionMsg::Close>(&msg->body)) {
      // Kept for the end of the session: session_task skips the memory trim when the whole host is
      // stopping.
      s.host_stopping.store(close->host_stopping);
      co_return out;
    }
    if (std::holds_alternative<SessionMsg::Denied>(msg->body)) co_return out;
    auto* signal = std::get_if<SessionMsg::Signal>(&msg->body);
    if (!signal || !signal->data.is_object() || signal->data.empty()) continue;
    // Data with an "sdp" that is no readable offer, such as type "answer", is dropped here without
    // being tried as a candidate, and the wait goes on.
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

// Takes the inbox by reference because two readers share it in turn: first the wait for the offer,
// then Running's loop. An empty result covers a quiet end too; an error is left for session_task
// to log.
asio::awaitable<Result> run_session(SessionSharedPtr shared, host::SessionParams params,
                                    async::QueueReceiver<SessionMsg>& inbox,
                                    async::QueueSender<SessionMsg> inbox_sender, const SessionRuntime& rt) {
  auto& s = *shared;
  auto wait = co_await wait_for_offer(s, inbox);
  if (!wait.offer) co_return Result{};
  // Only the text is moved out; the signature is still read from wait.offer below. This copy lives
  // in the coroutine's frame, where the jobs on the pool refer to it.
  const std::string offer_sdp = std::move(wait.offer->sdp);

  if (params.from_pub) {
    // A missing signature is passed as a null pointer, so the verifier tells it apart from a
    // signature that is present but wrong in shape.
    const nlohmann::json* proof = wait.offer->dtls_sig ? &*wait.offer->dtls_sig : nullptr;
    auto checked =
        tqv_crypto::identity::verify_dtls_binding(std::nullopt, params.from_pub, s.session_id, "viewer", offer_sdp, proof);
    if (!checked) {
      TQV_WARN(kTarget, "sesja {}: podpis DTLS podgladu nieprawidlowy ({}) - mozliwy atak, rozlaczam", s.session_id,
               tqv_crypto::identity::binding_failure_name(checked.error()));
      // The reason is reported here, ahead of the "closed" that session_task reports at the end.
      // The empty result keeps session_task from logging a second warning.
      report_session_end(s, "failed");
      co_return Result{};
    }
    // The lock ends with this block, before the next co_await: a coroutine may resume on another
    // thread, and a std::mutex has to be unlocked by the thread that locked it.
    std::lock_guard lock(s.viewer_key_mutex);
    s.viewer_key = std::move(*checked);
  }

  // An offer without a usable H.264 payload does not end the session: the default choice is
  // answered instead.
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
  // Copied out because config is moved into the connection below, while Running still needs the
  // number.
  const std::uint32_t ssrc = config.ssrc;

  // Joins the connection's callbacks to the session's loop: the handler gets the sending end,
  // Running reads the other. A channel that opens before the loop starts waits in the queue.
  auto [channel_tx, channel_rx] = async::make_queue<webrtc::DataChannelPtr>();
  auto handler = make_peer_handler(shared, std::move(channel_tx));

  auto& pool = *rt.blocking;
  // The captures by reference hold because this coroutine stays suspended, with config and handler
  // in its frame, until the job has finished.
  auto created = co_await async::run_blocking(
      pool, [&] { return webrtc::PeerConnection::create(std::move(config), std::move(handler)); });
  if (!created) co_return std::unexpected(created.error());
  std::unique_ptr<webrtc::PeerConnection> pc = std::move(*created);

  // One job keeps the three steps in order: candidates need the remote description in place, and
  // the answer is made from that description.
  auto answered = co_await async::run_blocking(pool, [&]() -> std::expected<std::string, std::string> {
    if (auto set = pc->set_remote_offer(offer_sdp); !set) return std::unexpected(set.error());
    for (const auto& c : wait.candidates) pc->add_remote_candidate(c.mline_index, c.candidate);
    return pc->create_answer();
  });
  if (!answered) {
    // From here on, each early return closes the connection first, on the pool, and waits for the
    // close before the pointer is destroyed.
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
      // Stored before the answer is sent, offer first and answer second, since the viewer can
      // react as soon as the answer reaches it.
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
  // Local candidates held back so far follow the answer, because the viewer can apply them only
  // once it has the description they belong to.
  for (auto& c : take_pending_candidates(s)) send_signal(s, std::move(c));

  // Running takes over the connection and lives in this frame until its loop returns, so the inbox
  // and the channel queue it reads by reference outlive it.
  Running running(shared, rt, peer_link_of(std::move(pc), answer_sdp), codec, ssrc, std::move(inbox_sender));
  co_return co_await running.run(inbox, channel_rx);
}

// The encoders ahead of the offer and the clipboard link, then the session.
static asio::awaitable<Result> prepare_and_run(SessionSharedPtr shared, host::SessionParams params,
                                               async::QueueReceiver<SessionMsg>& inbox,
                                               async::QueueSender<SessionMsg> inbox_sender, SessionRuntime& runtime) {
  // The source comes first because a stand-by made here is built on it. The starter fills in both,
  // so these lines serve a runtime that came without them.
  if (!runtime.pump_deps.encoders) runtime.pump_deps.encoders = media::default_pump_encoders();
  if (!runtime.standby && runtime.blocking)
    runtime.standby = std::make_shared<media::EncoderStandby>(runtime.pump_deps.encoders, *runtime.blocking);
  // The main encoder for the shown display's frames (and the capture's first
  // frame buffers) is set up while the session waits for the offer and the
  // consent: otherwise the first frame after the consent waits for them.
  // The host keeps one for all waiting sessions; this session's pump serves
  // the claim, and the claim ends unserved with the session's own runtime.
  if (params.platform && runtime.standby) {
    // The offer has not been read yet, so profile 0 stands in for the negotiated one. An unset
    // hw_allowed counts as false, which picks the 3840x2160 cap rather than 4096x2304.
    runtime.pump_deps.claim = runtime.standby->claim(
        first_encoder_settings(*params.platform, runtime.pump_deps.hw_allowed.value_or(false), 0,
                               shared->active_display.load(), runtime.clock->now()));
  }
  // Created before params is moved away in the call below, and before any data channel can open.
  shared->clip = clip::ClipSession::create(params.session_id, params.platform, shared->perm, params.events,
                                           clip::ClipRuntime{runtime.blocking, runtime.clock});
  co_return co_await run_session(shared, std::move(params), inbox, std::move(inbox_sender), runtime);
}

// Everything is taken by value so that the coroutine's frame owns it for the whole session; the
// inner coroutines get references into this frame.
asio::awaitable<void> session_task(host::SessionParams params, async::QueueReceiver<SessionMsg> inbox,
                                   async::QueueSender<SessionMsg> inbox_sender, SessionRuntime runtime) {
  auto shared = std::make_shared<SessionShared>(params.session_id, params.from_id, params.platform, params.signal_out,
                                                params.events, runtime.clock);
  // However the session went, its end is reported: a session that threw
  // on its way would otherwise stay listed as live.
  Result result;
  // The handlers only turn an exception into a result: co_await is not allowed inside a catch
  // block, and the report and the trim below have to follow on this path too.
  try {
    result = co_await prepare_and_run(shared, std::move(params), inbox, std::move(inbox_sender), runtime);
  } catch (const std::exception& e) {
    result = std::unexpected(fmt::format("wyjatek: {}", log::outside_text(e.what())));
  } catch (...) {
    result = std::unexpected(std::string("nieznany wyjatek"));
  }
  if (!result) TQV_WARN(kTarget, "sesja {}: {}", shared->session_id, result.error());
  report_session_end(*shared, "closed");
  // The session's pump, encoder and pipeline threads are gone; what they
  // freed in the middle of their arenas stays resident until trimmed. Not
  // when the process ends anyway: a trim takes a loaded machine a good part
  // of the quit's few seconds.
  if (runtime.blocking && !shared->host_stopping.load()) {
    auto trim = [] { async::return_free_memory(); };
    co_await async::run_blocking(*runtime.blocking, std::move(trim));
  }
  TQV_INFO(kTarget, "sesja {}: zakonczona", shared->session_id);
}

}  // namespace tqv_core::session
