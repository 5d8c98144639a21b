// The adapter against a second webrtcbin in the same process acting as the
// viewer: the DTLS certificate check, data channels and candidates. The
// browser tests under tests/e2e cover Chromium.
#include <gtest/gtest.h>

#define GST_USE_UNSTABLE_API
#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#include <gst/webrtc/webrtc.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>

#include "session/sdp.hpp"
#include "webrtc/gst_ptr.hpp"
#include "webrtc/peer_connection.hpp"

namespace {

using namespace tqv_core;
using namespace std::chrono_literals;

// Events of the host adapter, collected for the test thread.
class Events {
 public:
  void push(webrtc::PeerEvent e) {
    {
      std::lock_guard lock(mutex_);
      events_.push_back(std::move(e));
    }
    cv_.notify_all();
  }
  // The first event of type T (in arrival order) within the time limit.
  template <typename T>
  std::optional<T> wait_for(std::chrono::seconds limit = 30s) {
    std::unique_lock lock(mutex_);
    std::optional<T> found;
    cv_.wait_for(lock, limit, [&] {
      for (auto& e : events_) {
        if (auto* t = std::get_if<T>(&e)) {
          found = *t;
          return true;
        }
      }
      return false;
    });
    return found;
  }
  template <typename T>
  int count() {
    std::lock_guard lock(mutex_);
    int n = 0;
    for (auto& e : events_) n += std::holds_alternative<T>(e) ? 1 : 0;
    return n;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<webrtc::PeerEvent> events_;
};

// A receive-only H.264 viewer with a "control" data channel.
class ViewerBin {
 public:
  ViewerBin() {
    pipeline_ = webrtc::gst_ref_sink(gst_pipeline_new("viewer"));
    webrtc_ = gst_element_factory_make("webrtcbin", "viewer-webrtc");
    gst_bin_add(GST_BIN(pipeline_.get()), webrtc_);
    g_object_set(webrtc_, "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE, nullptr);
    // Received video ends in a fakesink.
    g_signal_connect(webrtc_, "pad-added", G_CALLBACK(+[](GstElement* w, GstPad* pad, gpointer) {
                       if (GST_PAD_DIRECTION(pad) != GST_PAD_SRC) return;
                       GstElement* parent = GST_ELEMENT(gst_element_get_parent(w));
                       GstElement* sink = gst_element_factory_make("fakesink", nullptr);
                       gst_bin_add(GST_BIN(parent), sink);
                       gst_element_sync_state_with_parent(sink);
                       GstPad* sinkpad = gst_element_get_static_pad(sink, "sink");
                       gst_pad_link(pad, sinkpad);
                       gst_object_unref(sinkpad);
                       gst_object_unref(parent);
                     }),
                     nullptr);
    gst_element_set_state(pipeline_.get(), GST_STATE_PLAYING);
    webrtc::CapsPtr caps(gst_caps_from_string(
        "application/x-rtp,media=video,encoding-name=H264,payload=96,clock-rate=90000,"
        "packetization-mode=(string)1,profile-level-id=(string)42e01f"));
    GstWebRTCRTPTransceiver* trans = nullptr;
    g_signal_emit_by_name(webrtc_, "add-transceiver", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_RECVONLY, caps.get(), &trans);
    if (trans) gst_object_unref(trans);
    GstWebRTCDataChannel* channel = nullptr;
    g_signal_emit_by_name(webrtc_, "create-data-channel", "control", nullptr, &channel);
    channel_.reset(channel);
    if (channel_) {
      g_signal_connect(channel, "on-message-string", G_CALLBACK(+[](GstWebRTCDataChannel*, gchar* s, gpointer self) {
                         auto* v = static_cast<ViewerBin*>(self);
                         std::lock_guard lock(v->mutex_);
                         v->received_.push_back(s ? s : "");
                         v->cv_.notify_all();
                       }),
                       this);
    }
  }
  ~ViewerBin() {
    if (channel_) g_signal_handlers_disconnect_by_data(channel_.get(), this);
    gst_element_set_state(pipeline_.get(), GST_STATE_NULL);
  }

  GstElement* bin() const { return webrtc_; }

  std::string create_offer() {
    webrtc::PromisePtr p(gst_promise_new());
    g_signal_emit_by_name(webrtc_, "create-offer", nullptr, p.get());
    gst_promise_wait(p.get());
    GstWebRTCSessionDescription* offer = nullptr;
    gst_structure_get(gst_promise_get_reply(p.get()), "offer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &offer, nullptr);
    webrtc::PromisePtr p2(gst_promise_new());
    g_signal_emit_by_name(webrtc_, "set-local-description", offer, p2.get());
    gst_promise_wait(p2.get());
    std::string text = webrtc::take_string(gst_sdp_message_as_text(offer->sdp));
    gst_webrtc_session_description_free(offer);
    return text;
  }

  void set_answer(const std::string& sdp) {
    GstSDPMessage* msg = nullptr;
    gst_sdp_message_new_from_text(sdp.c_str(), &msg);
    GstWebRTCSessionDescription* answer = gst_webrtc_session_description_new(GST_WEBRTC_SDP_TYPE_ANSWER, msg);
    webrtc::PromisePtr p(gst_promise_new());
    g_signal_emit_by_name(webrtc_, "set-remote-description", answer, p.get());
    gst_promise_wait(p.get());
    gst_webrtc_session_description_free(answer);
  }

  void add_candidate(unsigned mline, const std::string& candidate) {
    g_signal_emit_by_name(webrtc_, "add-ice-candidate", mline, candidate.c_str());
  }

  bool send(const std::string& text) {
    return channel_ && gst_webrtc_data_channel_send_string_full(channel_.get(), text.c_str(), nullptr);
  }
  bool wait_received(const std::string& text, std::chrono::seconds limit = 20s) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, limit, [&] { return std::find(received_.begin(), received_.end(), text) != received_.end(); });
  }

 private:
  webrtc::GRef<GstElement> pipeline_;
  GstElement* webrtc_ = nullptr;
  webrtc::GRef<GstWebRTCDataChannel> channel_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::string> received_;
};

struct Connected {
  std::unique_ptr<webrtc::PeerConnection> host;
  std::string answer;
};

// Offer from the viewer (optionally rewritten), answer from the adapter,
// candidates both ways.
Connected connect(ViewerBin& viewer, Events& events, const std::function<std::string(std::string)>& rewrite) {
  const std::string offer = rewrite(viewer.create_offer());
  const auto choice = session::choose_h264_payload(offer).value_or(session::default_h264_choice());
  webrtc::PeerConfig config;
  config.name = "loopback";
  config.payload_type = choice.payload_type;
  config.ssrc = 0x1234abcd;
  auto* viewer_ptr = &viewer;
  auto host = webrtc::PeerConnection::create(config, [&events, viewer_ptr](webrtc::PeerEvent e) {
    // Candidates go straight to the viewer; webrtcbin queues them itself.
    if (auto* c = std::get_if<webrtc::LocalCandidate>(&e)) viewer_ptr->add_candidate(0, c->candidate);
    events.push(std::move(e));
  });
  EXPECT_TRUE(host.has_value()) << (host ? "" : host.error());
  if (!host) return {};
  auto pc = std::move(*host);
  g_signal_connect(viewer.bin(), "on-ice-candidate", G_CALLBACK(+[](GstElement*, guint mline, gchar* c, gpointer p) {
                     static_cast<webrtc::PeerConnection*>(p)->add_remote_candidate(mline, c ? c : "");
                   }),
                   pc.get());
  EXPECT_TRUE(pc->set_remote_offer(offer).has_value());
  auto answer = pc->create_answer();
  EXPECT_TRUE(answer.has_value()) << (answer ? "" : answer.error());
  if (!answer) return {std::move(pc), {}};
  viewer.set_answer(*answer);
  return {std::move(pc), *answer};
}

class Loopback : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(webrtc::ensure_gstreamer().has_value());
    webrtc::warm_up_dtls();
  }
};

TEST_F(Loopback, MatchingFingerprintVerifiesAndOpensChannels) {
  ViewerBin viewer;
  Events events;
  auto c = connect(viewer, events, [](std::string s) { return s; });
  ASSERT_TRUE(c.host);
  // The answer keeps the viewer's payload type and format.
  EXPECT_NE(c.answer.find("a=rtpmap:96 H264/90000"), std::string::npos) << c.answer;
  EXPECT_NE(c.answer.find("sendonly"), std::string::npos);

  const auto verdict = events.wait_for<webrtc::DtlsVerdict>();
  ASSERT_TRUE(verdict.has_value());
  EXPECT_TRUE(verdict->verified) << verdict->detail;
  EXPECT_EQ(c.host->dtls_check(), webrtc::DtlsCheck::Verified);

  const auto opened = events.wait_for<webrtc::DataChannelOpened>();
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(opened->channel->label(), "control");

  // Messages that came before the handler are kept for it; replies go back.
  ASSERT_TRUE(viewer.send("one"));
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::string> got;
  opened->channel->set_handler([&](webrtc::ChannelEvent e) {
    if (auto* t = std::get_if<webrtc::ChannelText>(&e)) {
      std::lock_guard lock(m);
      got.push_back(t->text);
      cv.notify_all();
    }
  });
  ASSERT_TRUE(viewer.send("two"));
  {
    std::unique_lock lock(m);
    ASSERT_TRUE(cv.wait_for(lock, 20s, [&] { return got.size() >= 2; }));
    EXPECT_EQ(got, (std::vector<std::string>{"one", "two"}));
  }
  ASSERT_TRUE(opened->channel->send_text("pong").has_value());
  EXPECT_TRUE(viewer.wait_received("pong"));
  EXPECT_FALSE(opened->channel->send_text(std::string(webrtc::kMaxDataChannelMessage + 1, 'x')).has_value());

  // A burst of the largest messages drains with buffered-amount-low events.
  std::atomic<int> low{0};
  opened->channel->set_handler([&](webrtc::ChannelEvent e) {
    if (std::holds_alternative<webrtc::ChannelBufferedLow>(e)) ++low;
  });
  opened->channel->set_buffered_amount_low_threshold(webrtc::kMaxDataChannelMessage);
  const std::vector<std::uint8_t> big(webrtc::kMaxDataChannelMessage, 0x5a);
  for (int i = 0; i < 16; ++i) ASSERT_TRUE(opened->channel->send_binary(big).has_value());
  for (int i = 0; i < 400 && (low.load() == 0 || opened->channel->buffered_amount() > 0); ++i) {
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_GT(low.load(), 0);
  EXPECT_EQ(opened->channel->buffered_amount(), 0u);

  const auto stats = c.host->stats();
  ASSERT_TRUE(stats.has_value()) << stats.error();
  const auto route = session::connection_route(*stats);
  ASSERT_TRUE(route.is_object());
  EXPECT_EQ(route["relay"], false);
  EXPECT_TRUE(route["local"].is_object());
  opened->channel->set_handler(nullptr);
  c.host->close();
}

TEST_F(Loopback, ReplacedFingerprintIsReportedAsMismatch) {
  ViewerBin viewer;
  Events events;
  // Same shape and algorithm, other bytes: what a man in the middle would send.
  auto c = connect(viewer, events, [](std::string s) {
    return std::regex_replace(s, std::regex("a=fingerprint:sha-256 [0-9A-Fa-f:]+"),
                              "a=fingerprint:sha-256 "
                              "00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF:00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF");
  });
  ASSERT_TRUE(c.host);
  const auto verdict = events.wait_for<webrtc::DtlsVerdict>();
  ASSERT_TRUE(verdict.has_value());
  EXPECT_FALSE(verdict->verified);
  EXPECT_NE(verdict->detail.find("does not match"), std::string::npos) << verdict->detail;
  EXPECT_EQ(c.host->dtls_check(), webrtc::DtlsCheck::Failed);
  const auto failed = events.wait_for<webrtc::StateChanged>();
  // The first state change reported may be "connecting"; a failure must follow.
  ASSERT_TRUE(failed.has_value());
  for (int i = 0; i < 100 && c.host->state() != webrtc::PeerState::Failed; ++i) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(c.host->state(), webrtc::PeerState::Failed);

  // Nothing of the viewer reaches the owner, and no frame leaves.
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(events.count<webrtc::DataChannelOpened>(), 0);
  media::VideoSample sample;
  sample.data = {0, 0, 0, 1, 9, 0x10};
  const auto written = c.host->video_track()->write_sample(std::move(sample), 0x1234abcd, 96);
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error(), "not verified");
  c.host->close();
}

}  // namespace
