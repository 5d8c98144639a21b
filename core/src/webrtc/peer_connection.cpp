#include "webrtc/peer_connection.hpp"

#define GST_USE_UNSTABLE_API
#include <gst/app/gstappsrc.h>
#include <gst/rtp/rtp.h>
#include <gst/sdp/sdp.h>
#include <gst/webrtc/webrtc.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <utility>

#include "log/log.hpp"
#include "session/keyframe.hpp"
#include "webrtc/answer_sdp.hpp"
#include "webrtc/close_notify.hpp"
#include "webrtc/dtls_fingerprint.hpp"
#include "webrtc/gst_find.hpp"
#include "webrtc/gst_ptr.hpp"
#include "webrtc/log_bridge.hpp"
#include "webrtc/pacer.hpp"
#include "webrtc/retransmit_budget.hpp"
#include "webrtc/stats.hpp"

namespace tqv_core::webrtc {

namespace {

constexpr const char* kTarget = "tqv_core::webrtc";
constexpr const char* kStreamId = "tqv";
constexpr const char* kTrackId = "screen";
// Packets older than this are not sent again (webrtcbin keeps 500 packets,
// many seconds of a slow link).
constexpr unsigned kRetransmitWindowMs = 600;
// The close_notify leaves within milliseconds; only a stalled sender
// thread holds the close this long.
constexpr std::chrono::milliseconds kCloseNotifyLimit{500};
// Transport-wide sequence numbers: the viewer reports each packet's arrival
// (or loss) a few times a second, far sooner than its receiver reports.
constexpr const char* kTwccUri = "http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01";

// The id a video section of the offer gives the transport-wide sequence
// numbers ("a=extmap:3 http://...transport-wide-cc-extensions-01"); 0 when
// it gives none, or one outside the one-byte header's 1..14.
guint twcc_extension_id(const GstSDPMedia* media) {
  for (guint i = 0;; ++i) {
    const gchar* value = gst_sdp_media_get_attribute_val_n(media, "extmap", i);
    if (value == nullptr) return 0;
    const std::string_view text(value);
    const auto sp = text.find(' ');
    if (sp == std::string_view::npos) continue;
    std::string_view uri = text.substr(sp + 1);
    uri = uri.substr(0, uri.find(' '));
    if (uri != kTwccUri) continue;
    std::string_view id = text.substr(0, sp);
    id = id.substr(0, id.find('/'));
    guint n = 0;
    const auto [end, ec] = std::from_chars(id.data(), id.data() + id.size(), n);
    return ec != std::errc{} || end != id.data() + id.size() || n < 1 || n > 14 ? 0 : n;
  }
}

PeerState from_gst(GstWebRTCPeerConnectionState state) {
  switch (state) {
    case GST_WEBRTC_PEER_CONNECTION_STATE_NEW: return PeerState::New;
    case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTING: return PeerState::Connecting;
    case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED: return PeerState::Connected;
    case GST_WEBRTC_PEER_CONNECTION_STATE_DISCONNECTED: return PeerState::Disconnected;
    case GST_WEBRTC_PEER_CONNECTION_STATE_FAILED: return PeerState::Failed;
    case GST_WEBRTC_PEER_CONNECTION_STATE_CLOSED: return PeerState::Closed;
  }
  return PeerState::New;
}

// Waits for a webrtcbin promise and returns its reply, or the stack's error.
std::expected<const GstStructure*, std::string> wait_reply(GstPromise* promise, const char* what) {
  const GstPromiseResult result = gst_promise_wait(promise);
  if (result != GST_PROMISE_RESULT_REPLIED) return std::unexpected(std::string(what) + ": no reply");
  const GstStructure* reply = gst_promise_get_reply(promise);
  if (reply != nullptr && gst_structure_has_field(reply, "error")) {
    GError* raw = nullptr;
    gst_structure_get(reply, "error", G_TYPE_ERROR, &raw, nullptr);
    ErrorPtr error(raw);
    return std::unexpected(std::string(what) + ": " + (error && error->message ? error->message : "failed"));
  }
  return reply;
}

struct SdpMessageFree {
  void operator()(GstSDPMessage* m) const {
    if (m != nullptr) gst_sdp_message_free(m);
  }
};
using SdpMessagePtr = std::unique_ptr<GstSDPMessage, SdpMessageFree>;

struct DescriptionFree {
  void operator()(GstWebRTCSessionDescription* d) const {
    if (d != nullptr) gst_webrtc_session_description_free(d);
  }
};
using DescriptionPtr = std::unique_ptr<GstWebRTCSessionDescription, DescriptionFree>;

}  // namespace

std::string_view peer_state_name(PeerState state) {
  switch (state) {
    case PeerState::New: return "new";
    case PeerState::Connecting: return "connecting";
    case PeerState::Connected: return "connected";
    case PeerState::Disconnected: return "disconnected";
    case PeerState::Failed: return "failed";
    case PeerState::Closed: return "closed";
  }
  return "Unspecified";
}

// The state the GStreamer callbacks reach, through weak references.
struct PeerConnection::Shared : std::enable_shared_from_this<Shared> {
  std::string name;
  std::uint32_t ssrc = 0;
  std::uint8_t payload_type = 0;
  std::string fmtp;
  std::shared_ptr<std::atomic<bool>> keyframe_flag;

  std::mutex handler_mutex;  // held while the handler runs: events go out one at a time
  Handler handler;

  std::atomic<int> dtls{static_cast<int>(DtlsCheck::NotVerified)};
  std::atomic<std::uint64_t> inbound{0};
  RetransmitBudget retransmit{std::chrono::steady_clock::now()};
  SentPackets sent_packets;
  KeyRepair key_repair;
  Pacer pacer;
  std::atomic<bool> closing{false};  // no more pacing waits
  std::atomic<int> state{static_cast<int>(PeerState::New)};
  std::atomic<bool> failure_reported{false};
  // The peer ended the data channels' association (the viewer's page closes
  // its connection right after its bye); the SCTP elements then report
  // errors and the transports fail, which is that end and no failure.
  std::atomic<bool> association_ended{false};

  std::mutex offer_mutex;
  std::string offer_sdp;

  std::mutex link_mutex;
  std::optional<session::LinkFeedback> link;  // the newest transport-wide feedback
  double over = 0;                            // since the feedback was last taken (LinkFeedback::over)
  session::FeedbackPause feedback_pause;

  std::mutex channels_mutex;
  std::vector<DataChannelPtr> held_channels;  // announced before the DTLS check passed
  std::vector<DataChannelPtr> channels;       // kept alive for the connection's life

  std::mutex keyframe_mutex;
  session::KeyframeRequestForwarder forwarder;

  std::mutex transports_mutex;
  std::set<GstWebRTCDTLSTransport*> watched;
  std::set<GstWebRTCDTLSTransport*> verified;
  std::vector<SignalConnection> transport_signals;
  std::vector<SignalConnection> session_signals;

  void emit(PeerEvent event) {
    std::lock_guard lock(handler_mutex);
    if (handler) handler(std::move(event));
  }

  void report_failure() {
    if (failure_reported.exchange(true)) return;
    state.store(static_cast<int>(PeerState::Failed));
    emit(StateChanged{PeerState::Failed});
  }

  void on_state(PeerState s) {
    if (association_ended.load() && (s == PeerState::Failed || s == PeerState::Disconnected)) return;
    if (s == PeerState::Failed) {
      report_failure();
      return;
    }
    if (failure_reported.load()) return;  // nothing after a failure but the owner's close
    state.store(static_cast<int>(s));
    emit(StateChanged{s});
  }

  // One RTCP batch through the forwarder and the reader.
  void on_rtcp(std::vector<session::RtcpPacket> packets) {
    bool raised = false;
    {
      std::lock_guard lock(keyframe_mutex);
      forwarder.accept_inbound(session::InterceptorMessage{std::move(packets), {}});
      while (auto message = forwarder.next_inbound()) {
        if (const auto* batch = std::get_if<std::vector<session::RtcpPacket>>(&message->body)) {
          raised |= session::raise_on_keyframe_request(*batch, *keyframe_flag);
        }
      }
    }
    if (raised) emit(KeyframeRequested{});
  }

  // An SCTP element's error on a verified connection: the association is
  // gone, reported once as the connection's close.
  void on_association_end(const std::string& text) {
    if (failure_reported.load() || association_ended.exchange(true)) return;
    TQV_INFO(kTarget, "sesja {}: polaczenie kanalow danych zakonczone przez druga strone ({})", name, text);
    state.store(static_cast<int>(PeerState::Closed));
    emit(StateChanged{PeerState::Closed});
  }

  void on_data_channel(GstElement* bin, GstWebRTCDataChannel* raw) {
    auto channel = DataChannel::wrap(raw, bin);
    bool deliver = false;
    {
      std::lock_guard lock(channels_mutex);
      channels.push_back(channel);
      const auto check = static_cast<DtlsCheck>(dtls.load());
      if (check == DtlsCheck::Verified) deliver = true;
      else if (check == DtlsCheck::NotVerified) held_channels.push_back(channel);
    }
    if (deliver) emit(DataChannelOpened{channel});
    else if (static_cast<DtlsCheck>(dtls.load()) == DtlsCheck::Failed) channel->close();
  }

  void on_dtls_connected(GstWebRTCDTLSTransport* transport) {
    gchar* pem_raw = nullptr;
    g_object_get(transport, "remote-certificate", &pem_raw, nullptr);
    const std::string pem = take_string(pem_raw);
    std::string offer;
    {
      std::lock_guard lock(offer_mutex);
      offer = offer_sdp;
    }
    const auto verdict = verify_remote_certificate(pem, offer);
    if (verdict) {
      // Without bundling there may be more than one transport: each must pass.
      {
        std::lock_guard lock(transports_mutex);
        verified.insert(transport);
        for (auto* t : watched) {
          if (!verified.contains(t)) return;
        }
      }
      int expected = static_cast<int>(DtlsCheck::NotVerified);
      if (!dtls.compare_exchange_strong(expected, static_cast<int>(DtlsCheck::Verified))) return;
      TQV_INFO(kTarget, "sesja {}: certyfikat DTLS zgodny z odciskiem z oferty", name);
      emit(DtlsVerdict{true, {}});
      std::vector<DataChannelPtr> held;
      {
        std::lock_guard lock(channels_mutex);
        held = std::move(held_channels);
        held_channels.clear();
      }
      for (auto& channel : held) emit(DataChannelOpened{channel});
      return;
    }
    const auto previous = dtls.exchange(static_cast<int>(DtlsCheck::Failed));
    if (previous == static_cast<int>(DtlsCheck::Failed)) return;
    TQV_WARN(kTarget, "sesja {}: certyfikat DTLS niezgodny z oferta ({}) - rozlaczam", name, verdict.error());
    emit(DtlsVerdict{false, verdict.error()});
    std::vector<DataChannelPtr> held;
    {
      std::lock_guard lock(channels_mutex);
      held = std::move(held_channels);
      held_channels.clear();
    }
    for (auto& channel : held) channel->close();
    report_failure();
  }
};

struct PeerConnection::Elements {
  GRef<GstElement> pipeline;
  GRef<GstElement> appsrc;
  GRef<GstElement> pay;
  GRef<GstElement> webrtc;
  guint twcc_id = 0;  // the extension the payloader writes, once the offer named one
  GRef<GstWebRTCRTPTransceiver> transceiver;
  std::vector<SignalConnection> signals;
  PadProbe keyframe_probe;
  PadProbe pacing_probe;
  std::vector<PadProbe> inbound_probes;  // one a receiving ICE source
  std::vector<PadProbe> retransmit_probes;  // one a retransmission sender
  bool closed = false;
  media::VideoTrackPtr track;
};

namespace {

using Weak = std::weak_ptr<PeerConnection::Shared>;

// The track on the appsrc. Samples carry their capture instant; the pipeline
// clock is the monotonic clock, so the instant maps straight to running time.
// The connection owns the pipeline; the track only borrows it, since the
// pump's writer may hold the track a little past the connection's close.
class GstVideoTrack final : public media::VideoTrack {
 public:
  GstVideoTrack(GstElement* appsrc, GstElement* pipeline, Weak shared, std::uint32_t ssrc, std::uint8_t payload_type)
      : appsrc_(appsrc), pipeline_(pipeline), shared_(std::move(shared)), ssrc_(ssrc), payload_type_(payload_type) {}

  std::expected<void, std::string> write_sample(media::VideoSample sample, uint32_t ssrc,
                                                uint8_t payload_type) override {
    auto shared = shared_.lock();
    if (!shared) return std::unexpected(std::string("connection closed"));
    if (static_cast<DtlsCheck>(shared->dtls.load()) != DtlsCheck::Verified) {
      return std::unexpected(std::string("not verified"));
    }
    if (ssrc != ssrc_ || payload_type != payload_type_) {
      return std::unexpected(std::string("track was negotiated for another ssrc or payload type"));
    }
    const auto appsrc = appsrc_.lock();
    const auto pipeline = pipeline_.lock();
    if (!appsrc || !pipeline) return std::unexpected(std::string("connection closed"));
    const auto size = sample.data.size();
    auto* holder = new std::vector<std::uint8_t>(std::move(sample.data));
    GstBuffer* buffer = gst_buffer_new_wrapped_full(
        GstMemoryFlags(GST_MEMORY_FLAG_READONLY), holder->data(), size, 0, size, holder,
        [](gpointer p) { delete static_cast<std::vector<std::uint8_t>*>(p); });
    GST_BUFFER_PTS(buffer) = running_time(pipeline.get(), sample.timestamp);
    if (sample.duration.count() > 0) GST_BUFFER_DURATION(buffer) = static_cast<GstClockTime>(sample.duration.count());
    const GstFlowReturn flow = gst_app_src_push_buffer(GST_APP_SRC(appsrc.get()), buffer);
    if (flow != GST_FLOW_OK) return std::unexpected(std::string("appsrc: ") + gst_flow_get_name(flow));
    return {};
  }

 private:
  static GstClockTime running_time(GstElement* pipeline, std::chrono::steady_clock::time_point at) {
    const GstClockTime base = gst_element_get_base_time(pipeline);
    GstClockTime now_ns;
    if (at.time_since_epoch().count() == 0) {
      GRef<GstClock> clock(gst_element_get_clock(pipeline));
      if (!clock) return GST_CLOCK_TIME_NONE;
      now_ns = gst_clock_get_time(clock.get());
    } else {
      now_ns = static_cast<GstClockTime>(
          std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count());
    }
    return now_ns > base ? now_ns - base : 0;
  }

  GWeak<GstElement> appsrc_;
  GWeak<GstElement> pipeline_;
  Weak shared_;
  std::uint32_t ssrc_;
  std::uint8_t payload_type_;
};

// The data channels' SCTP encoder or decoder inside webrtcbin.
bool from_sctp(GstObject* source) {
  if (source == nullptr || !GST_IS_ELEMENT(source)) return false;
  GstElementFactory* factory = gst_element_get_factory(GST_ELEMENT(source));
  if (factory == nullptr) return false;
  const gchar* name = gst_plugin_feature_get_name(GST_PLUGIN_FEATURE(factory));
  return g_strcmp0(name, "sctpenc") == 0 || g_strcmp0(name, "sctpdec") == 0;
}

GstBusSyncReply on_bus_message(GstBus*, GstMessage* raw_message, gpointer data) {
  // A sync handler that drops a message owns it. Each message holds its
  // source element, so one left unfreed keeps the whole pipeline (webrtcbin,
  // its ICE agent, sockets and threads) alive after the session.
  MessagePtr owned(raw_message);
  GstMessage* message = owned.get();
  auto* weak = static_cast<Weak*>(data);
  if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_LATENCY) {
    // A sink that joined (webrtcbin adds its transports' sinks once the
    // offer is in) asks the application to hand out the latency again. Until
    // that happens the RTP session has no latency for the packets it sends
    // and warns about every one of them. The message comes from a streaming
    // thread, which must not run a query through the whole pipeline: the
    // work goes to GStreamer's own helper thread.
    if (GstObject* source = GST_MESSAGE_SRC(message)) {
      GRef<GstObject> top(g_ref_borrowed(source));
      while (GRef<GstObject> parent{gst_object_get_parent(top.get())}) top = std::move(parent);
      if (GST_IS_BIN(top.get())) {
        gst_element_call_async(GST_ELEMENT(top.get()), [](GstElement* bin, gpointer) {
          gst_bin_recalculate_latency(GST_BIN(bin));
        }, nullptr, nullptr);
      }
    }
    return GST_BUS_DROP;
  }
  if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR || GST_MESSAGE_TYPE(message) == GST_MESSAGE_WARNING) {
    GError* raw = nullptr;
    gchar* debug = nullptr;
    const bool is_error = GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR;
    if (is_error) gst_message_parse_error(message, &raw, &debug);
    else gst_message_parse_warning(message, &raw, &debug);
    ErrorPtr error(raw);
    GCharPtr debug_owned(debug);
    const std::string text = error && error->message ? error->message : "unknown";
    GCharPtr path(GST_MESSAGE_SRC(message) ? gst_object_get_path_string(GST_MESSAGE_SRC(message)) : nullptr);
    if (auto shared = weak->lock()) {
      TQV_DEBUG(kTarget, "sesja {}: komunikat z {}", shared->name, path ? path.get() : "?");
      if (is_error && from_sctp(GST_MESSAGE_SRC(message)) &&
          static_cast<DtlsCheck>(shared->dtls.load()) == DtlsCheck::Verified) {
        shared->on_association_end(text);
      } else if (is_error) {
        TQV_WARN(kTarget, "sesja {}: blad potoku GStreamer: {} ({})", shared->name, text,
                 debug ? debug : "");
        shared->emit(PipelineError{text});
        shared->report_failure();
      } else {
        TQV_DEBUG(kTarget, "sesja {}: ostrzezenie GStreamer: {}", shared->name, text);
      }
    }
  }
  // Nobody pops this bus: everything is handled here and dropped.
  return GST_BUS_DROP;
}

GstPadProbeReturn on_upstream_event(GstPad*, GstPadProbeInfo* info, gpointer data) {
  GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info);
  if (event != nullptr && GST_EVENT_TYPE(event) == GST_EVENT_CUSTOM_UPSTREAM &&
      gst_event_has_name(event, "GstForceKeyUnit")) {
    // The RTP session turns a PLI or FIR into this event.
    if (auto shared = static_cast<Weak*>(data)->lock()) {
      TQV_TRACE(kTarget, "sesja {}: zadanie klatki kluczowej od RTP", shared->name);
      shared->on_rtcp({session::RtcpPacket{session::RtcpPacketType::PictureLossIndication, {}}});
    }
  }
  return GST_PAD_PROBE_OK;
}

void on_feedback_rtcp(GObject*, guint type, guint fbtype, guint, guint, GstBuffer* fci, gpointer data) {
  auto shared = static_cast<Weak*>(data)->lock();
  if (!shared) return;
  TQV_TRACE(kTarget, "sesja {}: RTCP feedback typ {} format {}", shared->name, type, fbtype);
  session::RtcpPacket packet{session::rtcp_packet_type(static_cast<std::uint8_t>(type), static_cast<std::uint8_t>(fbtype)), {}};
  if (fci != nullptr) {
    GstMapInfo map;
    if (gst_buffer_map(fci, &map, GST_MAP_READ)) {
      packet.payload.assign(map.data, map.data + map.size);
      gst_buffer_unmap(fci, &map);
    }
  }
  shared->on_rtcp({std::move(packet)});
}

// A feedback report was read: its window's figures become the newest.
void on_twcc_stats(GObject* session, GParamSpec*, gpointer data) {
  auto shared = static_cast<Weak*>(data)->lock();
  if (!shared) return;
  GstStructure* stats = nullptr;
  g_object_get(session, "twcc-stats", &stats, nullptr);
  if (stats == nullptr) return;
  guint sent = 0, received = 0, packets_sent = 0, packets_received = 0;
  gdouble loss_pct = 0;
  const bool whole = gst_structure_get_uint(stats, "bitrate-sent", &sent) &&
                     gst_structure_get_uint(stats, "bitrate-recv", &received) &&
                     gst_structure_get_uint(stats, "packets-sent", &packets_sent) &&
                     gst_structure_get_uint(stats, "packets-recv", &packets_received) &&
                     gst_structure_get_double(stats, "packet-loss-pct", &loss_pct);
  gst_structure_free(stats);
  // The packet counts are the newest report's own, the rates and the loss
  // its window's (300 ms at least): a report without packets says nothing
  // new of the link.
  if (!whole || packets_sent == 0) return;
  const double loss = std::clamp(loss_pct / 100.0, 0.0, 1.0);
  bool over = false;
  {
    std::lock_guard lock(shared->link_mutex);
    session::LinkFeedback link{static_cast<double>(sent), static_cast<double>(received), loss,
                               shared->link ? shared->link->reports + 1 : 1};
    link.settled = shared->feedback_pause.settled(session::FeedbackPause::Clock::now());
    over = link.overloaded();
    TQV_TRACE(kTarget, "sesja {}: TWCC wyslano {} b/s, doszlo {} b/s, strata {:.3f} (raport: {} z {} pakietow)", shared->name,
              sent, received, link.loss, packets_received, packets_sent);
    if (over) shared->over = link.received;
    shared->link = link;
  }
  // The feedback comes about ten times a second, the statistics tick once:
  // after a step down a second at the old rate fills the slow link's queue
  // and everything after it is lost, retransmissions and key frames too.
  if (over) {
    const double bitrate = received * session::kCarriedShare;
    shared->retransmit.lower_target(bitrate);
    shared->pacer.lower_target(bitrate);
    shared->emit(LinkOver{bitrate});
  }
}

void watch_dtls_transport(const std::shared_ptr<PeerConnection::Shared>& shared, GstWebRTCDTLSTransport* transport) {
  if (transport == nullptr) return;
  {
    std::lock_guard lock(shared->transports_mutex);
    if (!shared->watched.insert(transport).second) return;
    shared->transport_signals.push_back(connect_signal(
        transport, "notify::state", G_CALLBACK(+[](GstWebRTCDTLSTransport* t, GParamSpec*, gpointer data) {
          GstWebRTCDTLSTransportState state = GST_WEBRTC_DTLS_TRANSPORT_STATE_NEW;
          g_object_get(t, "state", &state, nullptr);
          if (state != GST_WEBRTC_DTLS_TRANSPORT_STATE_CONNECTED) return;
          if (auto s = static_cast<Weak*>(data)->lock()) s->on_dtls_connected(t);
        }),
        Weak(shared)));
  }
  GstWebRTCDTLSTransportState state = GST_WEBRTC_DTLS_TRANSPORT_STATE_NEW;
  g_object_get(transport, "state", &state, nullptr);
  if (state == GST_WEBRTC_DTLS_TRANSPORT_STATE_CONNECTED) shared->on_dtls_connected(transport);
}

GRef<GstElement> find_rtpbin(GstElement* webrtc) {
  GstIterator* it = gst_bin_iterate_elements(GST_BIN(webrtc));
  GRef<GstElement> found;
  GValue item = G_VALUE_INIT;
  while (!found && gst_iterator_next(it, &item) == GST_ITERATOR_OK) {
    auto* element = GST_ELEMENT(g_value_get_object(&item));
    GstElementFactory* factory = gst_element_get_factory(element);
    if (factory != nullptr && g_strcmp0(gst_plugin_feature_get_name(GST_PLUGIN_FEATURE(factory)), "rtpbin") == 0) {
      found = g_ref_borrowed(element);
    }
    g_value_reset(&item);
  }
  g_value_unset(&item);
  gst_iterator_free(it);
  return found;
}

// Every buffer the transports' ICE sources push downstream came from the peer.
GstPadProbeReturn on_inbound(GstPad*, GstPadProbeInfo* info, gpointer data) {
  std::uint64_t n = 1;
  if ((GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_BUFFER_LIST) != 0) {
    if (GstBufferList* list = GST_PAD_PROBE_INFO_BUFFER_LIST(info)) n = gst_buffer_list_length(list);
  }
  static_cast<std::atomic<std::uint64_t>*>(data)->fetch_add(n, std::memory_order_relaxed);
  return GST_PAD_PROBE_OK;
}

// The payloader's packets, one at a time at the pacer's rate. A frame comes
// as one list; its packets go on to the next element one by one.
GstPadProbeReturn on_payloaded(GstPad* pad, GstPadProbeInfo* info, gpointer data) {
  auto shared = static_cast<Weak*>(data)->lock();
  if (!shared) return GST_PAD_PROBE_OK;
  auto wait = [&](GstBuffer* buffer) {
    const auto at = shared->pacer.reserve(std::chrono::steady_clock::now(), gst_buffer_get_size(buffer));
    if (!shared->closing.load()) std::this_thread::sleep_until(at);
    GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
    if (gst_rtp_buffer_map(buffer, GST_MAP_READ, &rtp)) {
      const std::span<const std::uint8_t> payload(static_cast<const std::uint8_t*>(gst_rtp_buffer_get_payload(&rtp)),
                                                  gst_rtp_buffer_get_payload_len(&rtp));
      shared->sent_packets.sent(gst_rtp_buffer_get_seq(&rtp), gst_rtp_buffer_get_timestamp(&rtp),
                                opens_key_frame(payload), std::chrono::steady_clock::now());
      gst_rtp_buffer_unmap(&rtp);
    }
  };
  if ((GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_BUFFER) != 0) {
    if (GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info)) wait(buffer);
    return GST_PAD_PROBE_OK;
  }
  GstBufferList* list = GST_PAD_PROBE_INFO_BUFFER_LIST(info);
  GRef<GstPad> peer(gst_pad_get_peer(pad));
  if (list == nullptr || !peer) return GST_PAD_PROBE_OK;
  GstFlowReturn flow = GST_FLOW_OK;
  for (guint i = 0, n = gst_buffer_list_length(list); i < n && flow == GST_FLOW_OK; ++i) {
    GstBuffer* buffer = gst_buffer_list_get(list, i);
    wait(buffer);
    flow = gst_pad_chain(peer.get(), gst_buffer_ref(buffer));
  }
  // Handled here: the list is ours to let go.
  gst_buffer_list_unref(list);
  GST_PAD_PROBE_INFO_DATA(info) = nullptr;
  GST_PAD_PROBE_INFO_FLOW_RETURN(info) = flow;
  return GST_PAD_PROBE_HANDLED;
}

// A retransmission request (the RTP session's answer to a NACK) on its
// way to the retransmission sender, let through within the budget when the
// packet is one worth sending again.
GstPadProbeReturn on_retransmit_request(GstPad*, GstPadProbeInfo* info, gpointer data) {
  GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info);
  if (event == nullptr || GST_EVENT_TYPE(event) != GST_EVENT_CUSTOM_UPSTREAM ||
      !gst_event_has_name(event, "GstRTPRetransmissionRequest")) {
    return GST_PAD_PROBE_OK;
  }
  auto* shared = static_cast<PeerConnection::Shared*>(data);
  const auto now = std::chrono::steady_clock::now();
  guint seq = 0;
  if (!gst_structure_get_uint(gst_event_get_structure(event), "seqnum", &seq)) {
    return shared->retransmit.take(now) ? GST_PAD_PROBE_OK : GST_PAD_PROBE_DROP;
  }
  const auto packet = static_cast<std::uint16_t>(seq);
  if (shared->sent_packets.worth_sending(packet, now, std::chrono::milliseconds(kRetransmitWindowMs)) &&
      shared->retransmit.take(now)) {
    return GST_PAD_PROBE_OK;
  }
  // Not sent again, and the picture needs it: a key frame repairs it.
  if (shared->sent_packets.needed(packet) && shared->key_repair.due(now)) {
    TQV_DEBUG(kTarget, "sesja {}: pakiet {} bez retransmisji - klatka kluczowa", shared->name, seq);
    shared->keyframe_flag->store(true);
    shared->emit(KeyframeRequested{});
  }
  return GST_PAD_PROBE_DROP;
}

}  // namespace

std::expected<void, std::string> ensure_gstreamer() {
  static std::once_flag once;
  static std::expected<void, std::string> result;
  std::call_once(once, [] {
    GError* raw = nullptr;
    if (!gst_init_check(nullptr, nullptr, &raw)) {
      ErrorPtr error(raw);
      result = std::unexpected("gstreamer: " + std::string(error && error->message ? error->message : "init failed"));
      return;
    }
    install_library_log_bridge();
    for (const char* name : {"appsrc", "rtph264pay", "capsfilter", "webrtcbin", "nicesrc", "nicesink", "dtlsdec",
                             "dtlsenc", "srtpenc", "srtpdec", "sctpenc", "sctpdec", "rtpbin"}) {
      GRef<GstElementFactory> factory(gst_element_factory_find(name));
      if (!factory) {
        result = std::unexpected("gstreamer: missing element " + std::string(name));
        return;
      }
    }
  });
  return result;
}

void warm_up_dtls() {
  if (!ensure_gstreamer()) return;
  // The DTLS elements make the process's certificate when the first one is built.
  auto dec = gst_ref_sink(gst_element_factory_make("dtlsdec", nullptr));
}

std::expected<std::unique_ptr<PeerConnection>, std::string> PeerConnection::create(PeerConfig config, Handler handler) {
  if (auto ready = ensure_gstreamer(); !ready) return std::unexpected(ready.error());

  std::unique_ptr<PeerConnection> pc(new PeerConnection());
  pc->shared_ = std::make_shared<Shared>();
  auto& shared = *pc->shared_;
  shared.name = config.name;
  shared.ssrc = config.ssrc;
  shared.payload_type = config.payload_type;
  shared.fmtp = config.fmtp;
  shared.keyframe_flag = config.keyframe_flag ? config.keyframe_flag : std::make_shared<std::atomic<bool>>(false);
  shared.handler = std::move(handler);

  pc->elements_ = std::make_unique<Elements>();
  auto& el = *pc->elements_;
  const std::string pipeline_name = "tqv-session-" + config.name;
  el.pipeline = gst_ref_sink(gst_pipeline_new(pipeline_name.c_str()));
  auto appsrc = gst_element_factory_make("appsrc", "video");
  auto pay = gst_element_factory_make("rtph264pay", "pay");
  auto filter = gst_element_factory_make("capsfilter", "rtpcaps");
  auto webrtc = gst_element_factory_make("webrtcbin", "webrtc");
  if (!el.pipeline || !appsrc || !pay || !filter || !webrtc) {
    for (auto* e : {appsrc, pay, filter, webrtc}) {
      if (e) gst_object_unref(gst_object_ref_sink(e));
    }
    return std::unexpected(std::string("gstreamer: cannot make the pipeline elements"));
  }
  gst_bin_add_many(GST_BIN(el.pipeline.get()), appsrc, pay, filter, webrtc, nullptr);
  el.appsrc = g_ref_borrowed(appsrc);
  el.pay = g_ref_borrowed(pay);
  el.webrtc = g_ref_borrowed(webrtc);

  CapsPtr h264(gst_caps_new_simple("video/x-h264", "stream-format", G_TYPE_STRING, "byte-stream", "alignment",
                                   G_TYPE_STRING, "au", nullptr));
  g_object_set(appsrc, "caps", h264.get(), "is-live", TRUE, "format", GST_FORMAT_TIME, "block", FALSE, "max-bytes",
               static_cast<guint64>(4 * 1024 * 1024), nullptr);
  g_object_set(pay, "pt", static_cast<guint>(config.payload_type), "ssrc", static_cast<guint>(config.ssrc),
               "config-interval", -1, nullptr);
  gst_util_set_object_arg(G_OBJECT(pay), "aggregate-mode", "zero-latency");
  CapsPtr rtp(gst_caps_new_simple("application/x-rtp", "media", G_TYPE_STRING, "video", "encoding-name",
                                  G_TYPE_STRING, "H264", "clock-rate", G_TYPE_INT, 90000, "payload", G_TYPE_INT,
                                  static_cast<int>(config.payload_type), "ssrc", G_TYPE_UINT,
                                  static_cast<guint>(config.ssrc), nullptr));
  g_object_set(filter, "caps", rtp.get(), nullptr);

  // Chromium refuses webrtcbin's answer under the default bundle policy.
  g_object_set(webrtc, "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE, nullptr);
  if (config.relay_only) g_object_set(webrtc, "ice-transport-policy", GST_WEBRTC_ICE_TRANSPORT_POLICY_RELAY, nullptr);
  const auto uris = ice_uris(config.ice_servers);
  if (uris.stun) g_object_set(webrtc, "stun-server", uris.stun->c_str(), nullptr);
  for (const auto& turn : uris.turn) {
    gboolean added = FALSE;
    g_signal_emit_by_name(webrtc, "add-turn-server", turn.c_str(), &added);
    if (!added) TQV_WARN(kTarget, "sesja {}: serwer TURN odrzucony", config.name);
  }

  if (!gst_element_link_many(appsrc, pay, filter, nullptr)) {
    return std::unexpected(std::string("gstreamer: cannot link the video elements"));
  }
  GRef<GstPad> sink(gst_element_request_pad_simple(webrtc, "sink_%u"));
  GRef<GstPad> src(gst_element_get_static_pad(filter, "src"));
  if (!sink || !src || gst_pad_link(src.get(), sink.get()) != GST_PAD_LINK_OK) {
    return std::unexpected(std::string("gstreamer: cannot link webrtcbin"));
  }
  if (g_object_class_find_property(G_OBJECT_GET_CLASS(sink.get()), "msid") != nullptr) {
    g_object_set(sink.get(), "msid", kStreamId, nullptr);
  }
  GstWebRTCRTPTransceiver* transceiver = nullptr;
  g_object_get(sink.get(), "transceiver", &transceiver, nullptr);
  el.transceiver.reset(transceiver);
  if (!el.transceiver) return std::unexpected(std::string("gstreamer: no transceiver on the video pad"));
  g_object_set(transceiver, "direction", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDONLY, "do-nack", TRUE, nullptr);

  const Weak weak = pc->shared_;
  {
    GRef<GstPad> pay_src(gst_element_get_static_pad(pay, "src"));
    const gulong id = gst_pad_add_probe(pay_src.get(),
                                        static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
                                        on_payloaded, new Weak(weak), [](gpointer p) { delete static_cast<Weak*>(p); });
    el.pacing_probe = PadProbe(pay_src.get(), id);
  }
  {
    GRef<GstBus> bus(gst_element_get_bus(el.pipeline.get()));
    gst_bus_set_sync_handler(bus.get(), on_bus_message, new Weak(weak), [](gpointer p) { delete static_cast<Weak*>(p); });
  }
  {
    GRef<GstPad> appsrc_pad(gst_element_get_static_pad(appsrc, "src"));
    const gulong id = gst_pad_add_probe(appsrc_pad.get(), GST_PAD_PROBE_TYPE_EVENT_UPSTREAM, on_upstream_event,
                                        new Weak(weak), [](gpointer p) { delete static_cast<Weak*>(p); });
    el.keyframe_probe = PadProbe(appsrc_pad.get(), id);
  }

  el.signals.push_back(connect_signal(
      webrtc, "on-ice-candidate", G_CALLBACK(+[](GstElement*, guint mline, gchar* candidate, gpointer data) {
        if (auto s = static_cast<Weak*>(data)->lock()) s->emit(LocalCandidate{mline, candidate ? candidate : ""});
      }),
      weak));
  el.signals.push_back(connect_signal(
      webrtc, "notify::connection-state", G_CALLBACK(+[](GstElement* w, GParamSpec*, gpointer data) {
        GstWebRTCPeerConnectionState state = GST_WEBRTC_PEER_CONNECTION_STATE_NEW;
        g_object_get(w, "connection-state", &state, nullptr);
        if (auto s = static_cast<Weak*>(data)->lock()) s->on_state(from_gst(state));
      }),
      weak));
  el.signals.push_back(connect_signal(
      webrtc, "on-data-channel", G_CALLBACK(+[](GstElement* bin, GstWebRTCDataChannel* channel, gpointer data) {
        if (auto s = static_cast<Weak*>(data)->lock()) s->on_data_channel(bin, channel);
      }),
      weak));

  if (gst_element_set_state(el.pipeline.get(), GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
    pc->close();
    return std::unexpected(std::string("gstreamer: the pipeline does not start"));
  }
  el.track = std::make_shared<GstVideoTrack>(el.appsrc.get(), el.pipeline.get(), weak, config.ssrc,
                                             config.payload_type);
  return pc;
}

PeerConnection::~PeerConnection() { close(); }

std::expected<void, std::string> PeerConnection::set_remote_offer(std::string_view sdp) {
  if (!elements_ || elements_->closed) return std::unexpected(std::string("connection closed"));
  GstSDPMessage* raw = nullptr;
  gst_sdp_message_new(&raw);
  SdpMessagePtr message(raw);
  const std::string text(sdp);
  if (gst_sdp_message_parse_buffer(reinterpret_cast<const guint8*>(text.data()), static_cast<guint>(text.size()),
                                   message.get()) != GST_SDP_OK) {
    return std::unexpected(std::string("offer SDP unreadable"));
  }

  // The answer keeps the viewer's own format for our payload type. webrtcbin
  // matches the H.264 profile on the `profile` field GstSDP derives from the
  // offer (a profile-level-id in the preferences fails to negotiate).
  CapsPtr prefs(gst_caps_new_simple("application/x-rtp", "media", G_TYPE_STRING, "video", "encoding-name",
                                    G_TYPE_STRING, "H264", "clock-rate", G_TYPE_INT, 90000, "payload", G_TYPE_INT,
                                    static_cast<int>(shared_->payload_type), nullptr));
  for (guint i = 0; i < gst_sdp_message_medias_len(message.get()); ++i) {
    const GstSDPMedia* media = gst_sdp_message_get_media(message.get(), i);
    if (g_strcmp0(gst_sdp_media_get_media(media), "video") != 0) continue;
    CapsPtr offered(gst_sdp_media_get_caps_from_media(media, shared_->payload_type));
    if (!offered || gst_caps_is_empty(offered.get())) continue;
    const GstStructure* s = gst_caps_get_structure(offered.get(), 0);
    GstStructure* p = gst_caps_get_structure(prefs.get(), 0);
    for (const char* field : {"packetization-mode", "profile", "level-asymmetry-allowed"}) {
      if (const gchar* value = gst_structure_get_string(s, field)) gst_structure_set(p, field, G_TYPE_STRING, value, nullptr);
    }
    // Transport-wide feedback, when the viewer offers it: the payloader
    // writes the extension (the RTP session numbers it as the packet
    // leaves) and the answer names it, so the viewer reports every packet.
    if (const guint id = twcc_extension_id(media); id != 0 && (elements_->twcc_id == 0 || elements_->twcc_id == id)) {
      if (elements_->twcc_id == 0) {
        if (GstRTPHeaderExtension* ext = gst_rtp_header_extension_create_from_uri(kTwccUri)) {
          gst_rtp_header_extension_set_id(ext, id);
          g_signal_emit_by_name(elements_->pay.get(), "add-extension", ext);
          gst_object_unref(ext);
          elements_->twcc_id = id;
        } else {
          TQV_WARN(kTarget, "sesja {}: brak rozszerzenia RTP {}", shared_->name, kTwccUri);
        }
      }
      if (elements_->twcc_id == id) {
        const std::string field = "extmap-" + std::to_string(id);
        gst_structure_set(p, field.c_str(), G_TYPE_STRING, kTwccUri, "rtcp-fb-transport-cc", G_TYPE_BOOLEAN, TRUE,
                          nullptr);
      }
    }
    // The preferences reach the appsrc through the payloader's caps query;
    // the encoder produces the profile that was chosen for this offer.
    if (const gchar* profile = gst_structure_get_string(s, "profile")) {
      CapsPtr h264(gst_caps_new_simple("video/x-h264", "stream-format", G_TYPE_STRING, "byte-stream", "alignment",
                                       G_TYPE_STRING, "au", "profile", G_TYPE_STRING, profile, nullptr));
      g_object_set(elements_->appsrc.get(), "caps", h264.get(), nullptr);
    }
    break;
  }
  g_object_set(elements_->transceiver.get(), "codec-preferences", prefs.get(), nullptr);

  {
    std::lock_guard lock(shared_->offer_mutex);
    shared_->offer_sdp = text;
  }
  DescriptionPtr offer(gst_webrtc_session_description_new(GST_WEBRTC_SDP_TYPE_OFFER, message.release()));
  PromisePtr promise(gst_promise_new());
  g_signal_emit_by_name(elements_->webrtc.get(), "set-remote-description", offer.get(), promise.get());
  if (auto reply = wait_reply(promise.get(), "set-remote-description"); !reply) return std::unexpected(reply.error());
  return {};
}

std::expected<std::string, std::string> PeerConnection::create_answer() {
  if (!elements_ || elements_->closed) return std::unexpected(std::string("connection closed"));
  GstElement* webrtc = elements_->webrtc.get();
  DescriptionPtr answer;
  {
    PromisePtr promise(gst_promise_new());
    g_signal_emit_by_name(webrtc, "create-answer", nullptr, promise.get());
    auto reply = wait_reply(promise.get(), "create-answer");
    if (!reply) return std::unexpected(reply.error());
    GstWebRTCSessionDescription* raw = nullptr;
    if (*reply != nullptr) gst_structure_get(*reply, "answer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &raw, nullptr);
    answer.reset(raw);
    if (!answer) return std::unexpected(std::string("create-answer: no answer"));
  }
  {
    // The answer keeps the viewer's own format line for our payload type and
    // names the stream and track.
    std::string fmtp = shared_->fmtp;
    if (fmtp.empty()) {
      std::lock_guard lock(shared_->offer_mutex);
      fmtp = fmtp_of(shared_->offer_sdp, shared_->payload_type).value_or("");
    }
    const std::string adjusted = adjust_answer(take_string(gst_sdp_message_as_text(answer->sdp)),
                                               shared_->payload_type, fmtp, kStreamId, kTrackId);
    GstSDPMessage* raw = nullptr;
    if (gst_sdp_message_new_from_text(adjusted.c_str(), &raw) != GST_SDP_OK) {
      if (raw != nullptr) gst_sdp_message_free(raw);
      return std::unexpected(std::string("create-answer: answer SDP unreadable"));
    }
    answer.reset(gst_webrtc_session_description_new(GST_WEBRTC_SDP_TYPE_ANSWER, raw));
  }
  {
    PromisePtr promise(gst_promise_new());
    g_signal_emit_by_name(webrtc, "set-local-description", answer.get(), promise.get());
    if (auto reply = wait_reply(promise.get(), "set-local-description"); !reply) return std::unexpected(reply.error());
  }
  std::string text = take_string(gst_sdp_message_as_text(answer->sdp));

  // The transports exist now: watch them for the certificate check.
  {
    GstWebRTCRTPSender* sender = nullptr;
    g_object_get(elements_->transceiver.get(), "sender", &sender, nullptr);
    GRef<GstWebRTCRTPSender> sender_ref(sender);
    if (sender_ref) {
      GstWebRTCDTLSTransport* transport = nullptr;
      g_object_get(sender, "transport", &transport, nullptr);
      GRef<GstWebRTCDTLSTransport> transport_ref(transport);
      watch_dtls_transport(shared_, transport);
    }
    GstWebRTCSCTPTransport* sctp = nullptr;
    g_object_get(webrtc, "sctp-transport", &sctp, nullptr);
    GRef<GstWebRTCSCTPTransport> sctp_ref(sctp);
    if (sctp_ref) {
      GstWebRTCDTLSTransport* transport = nullptr;
      g_object_get(sctp, "transport", &transport, nullptr);
      GRef<GstWebRTCDTLSTransport> transport_ref(transport);
      watch_dtls_transport(shared_, transport);
    }
  }
  // What arrives from the viewer, counted so that the session sees it stop.
  // The shared state outlives the probes (they go in close()).
  for (auto& source : find_inner(webrtc, "nicesrc")) {
    GRef<GstPad> pad(gst_element_get_static_pad(source.get(), "src"));
    if (!pad) continue;
    const gulong id = gst_pad_add_probe(pad.get(),
                                        static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
                                        on_inbound, &shared_->inbound, nullptr);
    if (id != 0) elements_->inbound_probes.emplace_back(pad.get(), id);
  }
  if (elements_->inbound_probes.empty()) TQV_WARN(kTarget, "sesja {}: brak zrodla ICE do liczenia pakietow", shared_->name);
  // Retransmissions within their budget, and none of packets so old that
  // the frame they belong to is long past.
  for (auto& rtx : find_inner(webrtc, "rtprtxsend")) {
    g_object_set(rtx.get(), "max-size-time", static_cast<guint>(kRetransmitWindowMs), nullptr);
    GRef<GstPad> pad(gst_element_get_static_pad(rtx.get(), "src"));
    if (!pad) continue;
    const gulong id = gst_pad_add_probe(pad.get(), GST_PAD_PROBE_TYPE_EVENT_UPSTREAM, on_retransmit_request,
                                        shared_.get(), nullptr);
    if (id != 0) elements_->retransmit_probes.emplace_back(pad.get(), id);
  }
  TQV_DEBUG(kTarget, "sesja {}: {} zrodel ICE, {} nadajnikow retransmisji", shared_->name,
            elements_->inbound_probes.size(), elements_->retransmit_probes.size());
  // The viewer's transport-wide feedback, as the RTP session sums it up.
  if (auto rtpbin = find_rtpbin(webrtc); rtpbin && elements_->twcc_id != 0) {
    GstElement* session = nullptr;
    g_signal_emit_by_name(rtpbin.get(), "get-session", 0u, &session);
    GRef<GstElement> session_ref(session);
    if (session_ref && g_object_class_find_property(G_OBJECT_GET_CLASS(session), "twcc-stats") != nullptr) {
      std::lock_guard lock(shared_->transports_mutex);
      shared_->session_signals.push_back(
          connect_signal(session, "notify::twcc-stats", G_CALLBACK(on_twcc_stats), Weak(shared_)));
    }
  }
  // Key-frame requests as RTCP feedback of the internal RTP session.
  if (auto rtpbin = find_rtpbin(webrtc)) {
    GObject* session = nullptr;
    g_signal_emit_by_name(rtpbin.get(), "get-internal-session", 0u, &session);
    GRef<GObject> session_ref(session);
    if (session_ref) {
      std::lock_guard lock(shared_->transports_mutex);
      shared_->session_signals.push_back(
          connect_signal(session, "on-feedback-rtcp", G_CALLBACK(on_feedback_rtcp), Weak(shared_)));
    } else {
      TQV_DEBUG(kTarget, "sesja {}: brak wewnetrznej sesji RTP", shared_->name);
    }
  }
  return text;
}

void PeerConnection::add_remote_candidate(unsigned mline_index, std::string_view candidate) {
  if (!elements_ || elements_->closed || candidate.empty()) return;
  const std::string text(candidate);
  g_signal_emit_by_name(elements_->webrtc.get(), "add-ice-candidate", static_cast<guint>(mline_index), text.c_str());
}

std::expected<nlohmann::json, std::string> PeerConnection::stats_json() {
  if (!elements_ || elements_->closed) return std::unexpected(std::string("connection closed"));
  PromisePtr promise(gst_promise_new());
  g_signal_emit_by_name(elements_->webrtc.get(), "get-stats", nullptr, promise.get());
  auto reply = wait_reply(promise.get(), "get-stats");
  if (!reply) return std::unexpected(reply.error());
  if (*reply == nullptr) return nlohmann::json::object();
  return structure_to_json(*reply);
}

std::expected<session::StatsReport, std::string> PeerConnection::stats() {
  auto json = stats_json();
  if (!json) return std::unexpected(json.error());
  return stats_report_from_json(*json);
}

DtlsCheck PeerConnection::dtls_check() const { return static_cast<DtlsCheck>(shared_->dtls.load()); }

PeerState PeerConnection::state() const { return static_cast<PeerState>(shared_->state.load()); }

std::optional<session::LinkFeedback> PeerConnection::link_feedback() const {
  std::lock_guard lock(shared_->link_mutex);
  std::optional<session::LinkFeedback> link = shared_->link;
  if (link) link->over = std::exchange(shared_->over, 0);
  return link;
}

std::uint64_t PeerConnection::inbound_packets() const { return shared_->inbound.load(std::memory_order_relaxed); }

void PeerConnection::set_send_target(double bitrate) {
  shared_->retransmit.set_target(bitrate);
  shared_->pacer.set_target(bitrate);
}

std::uint64_t PeerConnection::refused_retransmissions() const { return shared_->retransmit.refused(); }

media::VideoTrackPtr PeerConnection::video_track() const { return elements_ ? elements_->track : nullptr; }

std::shared_ptr<std::atomic<bool>> PeerConnection::keyframe_flag() const { return shared_->keyframe_flag; }

GstElement* PeerConnection::pipeline() const {
  return elements_ && !elements_->closed ? elements_->pipeline.get() : nullptr;
}

void PeerConnection::close() {
  if (!elements_ || elements_->closed) return;
  elements_->closed = true;
  shared_->closing.store(true);
  {
    std::lock_guard lock(shared_->handler_mutex);
    shared_->handler = nullptr;
  }
  // The peer hears of the end from us, not from its connection's timeout.
  send_close_notify(elements_->webrtc.get(), kCloseNotifyLimit);
  release_waiting_sends(elements_->webrtc.get());
  GRef<GstBus> bus(elements_->pipeline ? gst_element_get_bus(elements_->pipeline.get()) : nullptr);
  if (elements_->pipeline) gst_element_set_state(elements_->pipeline.get(), GST_STATE_NULL);
  if (bus) {
    // Nobody pops this bus: a message posted from now on would stay queued
    // with its source element, and the bus belongs to the pipeline.
    gst_bus_set_sync_handler(bus.get(), nullptr, nullptr, nullptr);
    gst_bus_set_flushing(bus.get(), TRUE);
  }
  elements_->keyframe_probe.remove();
  elements_->pacing_probe.remove();
  elements_->inbound_probes.clear();
  elements_->retransmit_probes.clear();
  elements_->signals.clear();
  {
    std::lock_guard lock(shared_->transports_mutex);
    shared_->transport_signals.clear();
    shared_->session_signals.clear();
    shared_->watched.clear();
    shared_->verified.clear();
  }
  {
    std::lock_guard lock(shared_->channels_mutex);
    shared_->held_channels.clear();
    shared_->channels.clear();
  }
  // The pipeline goes here, on the closing thread, and not with the last
  // holder of this object (the track only borrows it).
  elements_->track.reset();
  elements_->transceiver.reset();
  elements_->webrtc.reset();
  elements_->appsrc.reset();
  elements_->pay.reset();
  elements_->pipeline.reset();
}

}  // namespace tqv_core::webrtc
