// The adapter against a second webrtcbin in the same process acting as the
// viewer: the DTLS certificate check, data channels and candidates. The
// browser tests under tests/e2e cover Chromium.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <regex>
#include <thread>

#include "loopback_rig.hpp"

namespace {

using namespace tqv_core;
using namespace std::chrono_literals;
using namespace tqv_test::loopback;

class Loopback : public Suite<> {};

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
  // The viewer's handshake came in: what it sends is counted.
  EXPECT_GT(c.host->inbound_packets(), 0u);

  const auto opened = events.wait_for<webrtc::DataChannelOpened>();
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(opened->channel->label(), "control");
  const auto inbound_before_messages = c.host->inbound_packets();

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
  // The viewer's messages (SCTP over DTLS) count as well.
  EXPECT_GT(c.host->inbound_packets(), inbound_before_messages);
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

// Watches a connection's pipeline and its webrtcbin until both are freed:
// once the owner has closed and dropped the connection they must go, or
// every session keeps its ICE agent, its sockets and two threads for good.
// A streaming or ICE thread still finishing may hold them a moment longer,
// so the test waits for the objects' own finalisation.
class Released {
 public:
  explicit Released(GstElement* pipeline) : state_(std::make_shared<State>()) {
    webrtc::GRef<GstElement> bin(pipeline ? gst_bin_get_by_name(GST_BIN(pipeline), "webrtc") : nullptr);
    watching = pipeline != nullptr && bin != nullptr;
    if (!watching) return;
    watch(G_OBJECT(pipeline), "pipeline");
    watch(G_OBJECT(bin.get()), "webrtcbin");
  }
  // The elements still alive when both went or the limit passed, by name.
  std::vector<std::string> alive_after(std::chrono::seconds limit) {
    std::unique_lock lock(state_->mutex);
    state_->cv.wait_for(lock, limit, [&] { return state_->alive.empty(); });
    return state_->alive;
  }
  bool watching = false;

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<std::string> alive;
  };
  struct Watch {
    std::shared_ptr<State> state;
    std::string name;
  };
  // The note is freed by the object's finalisation (a leaked object keeps
  // it, with the state, which is all a failed test loses).
  void watch(GObject* object, std::string name) {
    {
      std::lock_guard lock(state_->mutex);
      state_->alive.push_back(name);
    }
    g_object_weak_ref(object, +[](gpointer data, GObject*) {
      std::unique_ptr<Watch> w(static_cast<Watch*>(data));
      std::lock_guard lock(w->state->mutex);
      std::erase(w->state->alive, w->name);
      w->state->cv.notify_all();
    }, new Watch{state_, std::move(name)});
  }
  std::shared_ptr<State> state_;
};

// What the session still holds when it closes the connection: its data
// channels (the control reader and the clipboard keep theirs until they
// end) and the video track (the pump's writer lets go last).
struct HeldAtClose {
  const char* name;
  bool channel;
  bool track;
};

class ReleaseAtClose : public Suite<::testing::TestWithParam<HeldAtClose>> {};

TEST_P(ReleaseAtClose, ClosedConnectionLetsGoOfItsPipeline) {
  const auto held = GetParam();
  OpenChannel open("control");
  ASSERT_TRUE(open.connected.host);
  ASSERT_TRUE(open.channel);
  // Traffic on the channel first, as in a session.
  ASSERT_TRUE(open.channel->send_text("auth_ok").has_value());
  ASSERT_TRUE(open.viewer.wait_received("auth_ok"));

  Released released(open.connected.host->pipeline());
  ASSERT_TRUE(released.watching);
  webrtc::DataChannelPtr channel = held.channel ? open.channel : nullptr;
  open.channel.reset();
  if (!held.channel) open.events.clear();  // its DataChannelOpened holds the channel too
  media::VideoTrackPtr track = held.track ? open.connected.host->video_track() : nullptr;

  open.connected.host->close();
  open.connected.host.reset();
  EXPECT_EQ(released.alive_after(10s), std::vector<std::string>{}) << "still holding the channel: " << held.channel
                                                          << ", the track: " << held.track;
  // What outlives the connection fails cleanly.
  if (channel) {
    EXPECT_FALSE(channel->is_open());
    EXPECT_FALSE(channel->send_text("late").has_value());
  }
  if (track) {
    media::VideoSample sample;
    sample.data = {0, 0, 0, 1, 9, 0x10};
    EXPECT_FALSE(track->write_sample(std::move(sample), 0x1234abcd, 96).has_value());
  }
}

void PrintTo(const HeldAtClose& held, std::ostream* os) { *os << held.name; }

INSTANTIATE_TEST_SUITE_P(Loopback, ReleaseAtClose,
                         ::testing::Values(HeldAtClose{"nothing", false, false}, HeldAtClose{"channel", true, false},
                                           HeldAtClose{"track", false, true}, HeldAtClose{"both", true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// The GLib criticals logged while it lives (the stack's checks of what it
// is handed).
class Criticals {
 public:
  Criticals() : previous_(g_log_set_default_handler(&Criticals::handle, this)) {}
  ~Criticals() { g_log_set_default_handler(previous_, nullptr); }
  std::vector<std::string> seen() {
    std::lock_guard lock(mutex_);
    return seen_;
  }

 private:
  static void handle(const gchar* domain, GLogLevelFlags level, const gchar* text, gpointer data) {
    auto* self = static_cast<Criticals*>(data);
    if ((level & G_LOG_LEVEL_CRITICAL) != 0) {
      std::lock_guard lock(self->mutex_);
      self->seen_.emplace_back(text ? text : "");
    }
    g_log_default_handler(domain, level, text, nullptr);
  }
  GLogFunc previous_;
  std::mutex mutex_;
  std::vector<std::string> seen_;
};

// The stack closes a connection's channels with tasks on the webrtcbin's own
// thread. When that thread is busy as the connection closes, they never run:
// a channel the session still holds stays "open" after its webrtcbin is
// gone, and the stack's channel keeps a plain pointer to it. Such a channel
// must say it is closed and never reach the stack's bin again.
TEST_F(Loopback, AChannelWhoseWebrtcbinWentWhileItLookedOpenIsClosedAndSendsNothing) {
  OpenChannel open("control");
  ASSERT_TRUE(open.connected.host);
  ASSERT_TRUE(open.channel);
  ASSERT_TRUE(open.channel->send_text("auth_ok").has_value());
  ASSERT_TRUE(open.viewer.wait_received("auth_ok"));

  // A statistics answer keeps the bin's thread busy across the close.
  struct Busy {
    std::mutex mutex;
    std::condition_variable cv;
    bool entered = false;
  };
  auto busy = std::make_shared<Busy>();
  {
    webrtc::GRef<GstElement> bin(gst_bin_get_by_name(GST_BIN(open.connected.host->pipeline()), "webrtc"));
    ASSERT_TRUE(bin);
    auto* keep = new std::shared_ptr<Busy>(busy);
    GstPromise* promise = gst_promise_new_with_change_func(
        +[](GstPromise*, gpointer data) {
          auto& b = **static_cast<std::shared_ptr<Busy>*>(data);
          {
            std::lock_guard lock(b.mutex);
            b.entered = true;
          }
          b.cv.notify_all();
          std::this_thread::sleep_for(500ms);
        },
        keep, +[](gpointer data) { delete static_cast<std::shared_ptr<Busy>*>(data); });
    g_signal_emit_by_name(bin.get(), "get-stats", nullptr, promise);
    gst_promise_unref(promise);
  }
  {
    std::unique_lock lock(busy->mutex);
    ASSERT_TRUE(busy->cv.wait_for(lock, 10s, [&] { return busy->entered; }));
  }

  Released released(open.connected.host->pipeline());
  ASSERT_TRUE(released.watching);
  webrtc::DataChannelPtr channel = std::move(open.channel);
  open.connected.host->close();
  open.connected.host.reset();
  ASSERT_EQ(released.alive_after(10s), std::vector<std::string>{});

  Criticals criticals;
  EXPECT_FALSE(channel->is_open());
  EXPECT_TRUE(channel->is_closed());
  EXPECT_FALSE(channel->send_text("late").has_value());
  EXPECT_FALSE(channel->send_binary(std::vector<std::uint8_t>{1, 2, 3}).has_value());
  channel->close();
  EXPECT_EQ(criticals.seen(), std::vector<std::string>{});
}

// A viewer that went away mid-download acknowledges nothing more: the
// channel's own thread is then stuck inside the stack waiting for room in a
// full association, holding its pad. The close must still come back (and
// let go of the pipeline) instead of waiting on that pad for ever.
TEST_F(Loopback, ACloseWithTheChannelStuckOnAFullAssociationComesBack) {
  OpenChannel open("clip-bin");
  ASSERT_TRUE(open.connected.host);
  ASSERT_TRUE(open.channel);
  ASSERT_TRUE(open.channel->send_text("start").has_value());
  ASSERT_TRUE(open.viewer.wait_received("start"));

  open.viewer.stall(true);
  // Far more than the association takes without an acknowledgement: what
  // stays queued above it shows that the channel's thread is held.
  const std::vector<std::uint8_t> message(webrtc::kMaxDataChannelMessage, 7);
  for (int i = 0; i < 128; ++i) ASSERT_TRUE(open.channel->send_binary(message).has_value()) << "message " << i;
  bool held = false;
  for (const auto until = std::chrono::steady_clock::now() + 20s; !held && std::chrono::steady_clock::now() < until;) {
    const auto before = open.channel->buffered_amount();
    std::this_thread::sleep_for(300ms);
    held = before > 0 && open.channel->buffered_amount() == before;
  }
  ASSERT_TRUE(held) << "buffered " << open.channel->buffered_amount();

  Released released(open.connected.host->pipeline());
  ASSERT_TRUE(released.watching);
  auto closing = std::async(std::launch::async, [&] { open.connected.host->close(); });
  const bool came_back = closing.wait_for(10s) == std::future_status::ready;
  // A close that hung is let out (the viewer reads again) so that the test
  // can end.
  open.viewer.stall(false);
  closing.wait();
  EXPECT_TRUE(came_back) << "the close waited on the stuck channel";
  open.channel.reset();
  open.events.clear();
  open.connected.host.reset();
  EXPECT_EQ(released.alive_after(10s), std::vector<std::string>{});
}

}  // namespace
