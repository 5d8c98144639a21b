// The whole host-side path on real components: screen-like frames from the
// fake capture, the real encoders, the pump and its track writer, RTP
// packetisation and depacketisation by GStreamer, and the OpenH264 decoder.
#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "async/runtime.hpp"
#include "media/h264_decoder.hpp"
#include "media/pump.hpp"
#include "platform/fake/fake_platform.hpp"
#include "synthetic_screen.hpp"

using namespace tqv_core::media;
using namespace std::chrono_literals;

namespace {

struct GstUnref {
  void operator()(GstElement* e) const {
    gst_element_set_state(e, GST_STATE_NULL);
    gst_object_unref(e);
  }
};

// appsrc ! rtph264pay ! rtph264depay ! appsink, as the WebRTC track and the
// viewer would packetise and reassemble.
class RtpLoopTrack final : public VideoTrack {
 public:
  RtpLoopTrack() {
    gst_init(nullptr, nullptr);
    GError* err = nullptr;
    pipeline_.reset(gst_parse_launch(
        "appsrc name=src is-live=true format=time "
        "caps=video/x-h264,stream-format=byte-stream,alignment=au ! "
        "rtph264pay config-interval=-1 mtu=1200 ! application/x-rtp,payload=102 ! rtph264depay ! "
        "video/x-h264,stream-format=byte-stream,alignment=au ! appsink name=sink sync=false",
        &err));
    if (err) {
      ADD_FAILURE() << err->message;
      g_error_free(err);
      return;
    }
    src_ = gst_bin_get_by_name(GST_BIN(pipeline_.get()), "src");
    sink_ = gst_bin_get_by_name(GST_BIN(pipeline_.get()), "sink");
    gst_element_set_state(pipeline_.get(), GST_STATE_PLAYING);
  }
  ~RtpLoopTrack() override {
    if (src_) gst_object_unref(src_);
    if (sink_) gst_object_unref(sink_);
  }

  std::expected<void, std::string> write_sample(VideoSample sample, uint32_t, uint8_t) override {
    if (!base_) base_ = sample.timestamp;
    GstBuffer* buf = gst_buffer_new_allocate(nullptr, sample.data.size(), nullptr);
    gst_buffer_fill(buf, 0, sample.data.data(), sample.data.size());
    pts_ += last_duration_;
    GST_BUFFER_PTS(buf) = static_cast<GstClockTime>(pts_.count());
    GST_BUFFER_DURATION(buf) = static_cast<GstClockTime>(sample.duration.count());
    last_duration_ = sample.duration;
    if (gst_app_src_push_buffer(GST_APP_SRC(src_), buf) != GST_FLOW_OK) return std::unexpected(std::string("push"));
    return {};
  }

  // The next access unit that came out of the depayloader.
  std::optional<std::vector<uint8_t>> pull(std::chrono::milliseconds timeout) {
    GstSample* s = gst_app_sink_try_pull_sample(GST_APP_SINK(sink_), static_cast<GstClockTime>(timeout.count()) * GST_MSECOND);
    if (!s) return std::nullopt;
    GstBuffer* b = gst_sample_get_buffer(s);
    GstMapInfo map;
    std::vector<uint8_t> out;
    if (gst_buffer_map(b, &map, GST_MAP_READ)) {
      out.assign(map.data, map.data + map.size);
      gst_buffer_unmap(b, &map);
    }
    gst_sample_unref(s);
    return out;
  }

 private:
  std::unique_ptr<GstElement, GstUnref> pipeline_;
  GstElement* src_ = nullptr;
  GstElement* sink_ = nullptr;
  std::optional<std::chrono::steady_clock::time_point> base_;
  std::chrono::nanoseconds pts_{0};
  std::chrono::nanoseconds last_duration_{0};
};

}  // namespace

TEST(PumpRtpLoop, DecoderDecodesWhatThePumpSends) {
  tqv_core::async::Runtime rt;
  auto platform = std::make_shared<tqv_core::platform::FakePlatform>();
  platform->set_auto_frames(true, [](uint64_t n, uint32_t w, uint32_t h) {
    return tqv_test::synthetic_screen(w, h & ~1u, n);
  });
  auto shared = std::make_shared<PumpShared>(640);
  auto track = std::make_shared<RtpLoopTrack>();
  auto pump = Pump::start(platform, shared, track, 1, 102, H264Profile::ConstrainedBaseline, rt.executor());
  ASSERT_TRUE(pump);
  ASSERT_TRUE((*pump)->start_capture());

  auto decoder = H264Decoder::create();
  ASSERT_TRUE(decoder);
  int received = 0, decoded = 0;
  while (received < 60) {
    auto au = track->pull(10s);
    ASSERT_TRUE(au) << "no access unit after " << received;
    ++received;
    auto pic = (*decoder)->decode(*au);
    if (pic && *pic) ++decoded;
  }
  pump->reset();
  // The encoder thread wakes the track writer on the runtime as it ends:
  // the runtime must outlive it.
  EXPECT_TRUE(shared->wait_encoder_exited(10s));
  EXPECT_GE(decoded, 55) << "of " << received;
  auto st = shared->stats();
  EXPECT_EQ(st.encoder, "openh264");
  EXPECT_GT(st.qp_count, 0u);  // the slice QPs of the real stream were read
  ASSERT_TRUE(st.qp_min && st.qp_max);
  EXPECT_GE(*st.qp_min, 10);
  EXPECT_LE(*st.qp_max, 40);
}
