// A second webrtcbin in the same process acting as the viewer, and the
// offer/answer/candidate exchange with the host adapter, for the tests that
// need a real data channel or a real DTLS check.
#pragma once

#include <gtest/gtest.h>

#define GST_USE_UNSTABLE_API
#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#include <gst/webrtc/webrtc.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "session/sdp.hpp"
#include "webrtc/gst_ptr.hpp"
#include "webrtc/peer_connection.hpp"

namespace tqv_test::loopback {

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
  // Drops what came so far (and the channels the events hold).
  void clear() {
    std::lock_guard lock(mutex_);
    events_.clear();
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

// A receive-only H.264 viewer with one data channel ("control" unless
// named). Its binary messages are counted. While stalled, the viewer reads
// nothing from the network (its ICE sources are held), so nothing is
// acknowledged and the host's side of the channel fills up; holding the
// message handler alone would not do, since the stack below it queues
// without limit.
class ViewerBin {
 public:
  explicit ViewerBin(const char* label = "control") {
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
    g_signal_emit_by_name(webrtc_, "create-data-channel", label, nullptr, &channel);
    channel_.reset(channel);
    if (channel_) {
      g_signal_connect(channel, "on-message-string", G_CALLBACK(+[](GstWebRTCDataChannel*, gchar* s, gpointer self) {
                         auto* v = static_cast<ViewerBin*>(self);
                         std::lock_guard lock(v->mutex_);
                         v->received_.push_back(s ? s : "");
                         v->cv_.notify_all();
                       }),
                       this);
      g_signal_connect(channel, "on-message-data", G_CALLBACK(+[](GstWebRTCDataChannel*, GBytes* bytes, gpointer self) {
                         auto* v = static_cast<ViewerBin*>(self);
                         std::lock_guard lock(v->mutex_);
                         gsize size = 0;
                         const auto* p = bytes ? static_cast<const std::uint8_t*>(g_bytes_get_data(bytes, &size)) : nullptr;
                         v->binaries_.push_back({size, size && p ? p[0] : std::uint8_t{0}});
                         v->cv_.notify_all();
                       }),
                       this);
    }
  }
  ~ViewerBin() {
    stall(false);
    if (channel_) g_signal_handlers_disconnect_by_data(channel_.get(), this);
    gst_element_set_state(pipeline_.get(), GST_STATE_NULL);
  }

  GstElement* bin() const { return webrtc_; }

 private:
  // A probe on the source pad of every ICE source of the viewer: each
  // packet waits there while stalled (at most a minute).
  void hold_network() {
    GstIterator* it = gst_bin_iterate_recurse(GST_BIN(webrtc_));
    GValue item = G_VALUE_INIT;
    while (gst_iterator_next(it, &item) == GST_ITERATOR_OK) {
      auto* element = GST_ELEMENT(g_value_get_object(&item));
      GstElementFactory* factory = gst_element_get_factory(element);
      if (factory && std::string_view(GST_OBJECT_NAME(factory)) == "nicesrc" &&
          std::find(held_.begin(), held_.end(), element) == held_.end()) {
        held_.push_back(element);
        GstPad* pad = gst_element_get_static_pad(element, "src");
        gst_pad_add_probe(pad, static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
                          +[](GstPad*, GstPadProbeInfo*, gpointer self) {
                            auto* v = static_cast<ViewerBin*>(self);
                            std::unique_lock lock(v->mutex_);
                            v->cv_.wait_for(lock, 60s, [v] { return !v->stalled_; });
                            return GST_PAD_PROBE_OK;
                          },
                          this, nullptr);
        gst_object_unref(pad);
      }
      g_value_reset(&item);
    }
    g_value_unset(&item);
    gst_iterator_free(it);
  }
  std::vector<GstElement*> held_;  // owned by the pipeline

 public:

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
  std::size_t binary_count() {
    std::lock_guard lock(mutex_);
    return binaries_.size();
  }
  void stall(bool on) {
    if (on) hold_network();
    {
      std::lock_guard lock(mutex_);
      stalled_ = on;
    }
    cv_.notify_all();
  }
  // (size, first byte) of every binary message, once `count` have come.
  std::optional<std::vector<std::pair<std::size_t, std::uint8_t>>> wait_binaries(std::size_t count,
                                                                                   std::chrono::seconds limit = 30s) {
    std::unique_lock lock(mutex_);
    if (!cv_.wait_for(lock, limit, [&] { return binaries_.size() >= count; })) return std::nullopt;
    return binaries_;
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
  bool stalled_ = false;
  std::vector<std::pair<std::size_t, std::uint8_t>> binaries_;
};

struct Connected {
  std::unique_ptr<webrtc::PeerConnection> host;
  std::string answer;
};

// Offer from the viewer (optionally rewritten), answer from the adapter,
// candidates both ways.
inline Connected connect(ViewerBin& viewer, Events& events, const std::function<std::string(std::string)>& rewrite) {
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

// A suite over real webrtcbin pairs: GStreamer started, and the DTLS
// certificate made before the first test, so no test's timing pays for it.
template <typename Base = ::testing::Test>
class Suite : public Base {
 protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(webrtc::ensure_gstreamer().has_value());
    webrtc::warm_up_dtls();
  }
};

// A viewer connected to the host adapter as offered, and the data channel it
// opened. `connected.host` is null when the connection failed, `channel`
// when no channel opened in time; the test asserts both.
struct OpenChannel {
  explicit OpenChannel(const char* label) : viewer(label) {
    connected = connect(viewer, events, [](std::string s) { return s; });
    if (!connected.host) return;
    if (auto opened = events.wait_for<webrtc::DataChannelOpened>()) channel = opened->channel;
  }
  ViewerBin viewer;
  Events events;  // outlives the adapter, whose callback writes to it
  Connected connected;
  webrtc::DataChannelPtr channel;
};

}  // namespace tqv_test::loopback
