// The retransmission budget on a real rtprtxsend: what the viewer asks for
// but the sender no longer holds costs nothing, so a fresh request after a
// storm of stale ones is still sent; real retransmissions stay within it.
#include "webrtc/retransmit_gate.hpp"

#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>
#include <gst/rtp/rtp.h>
#include <gtest/gtest.h>

#include <chrono>

using namespace tqv_core::webrtc;
using namespace std::chrono_literals;

namespace {

constexpr guint kSsrc = 1111, kRtxSsrc = 2222;

struct RtxRig {
  RtxRig() {
    gst_init(nullptr, nullptr);
    pipeline = gst_pipeline_new("rtx-gate");
    src = gst_element_factory_make("appsrc", nullptr);
    rtx = gst_element_factory_make("rtprtxsend", nullptr);
    sink = gst_element_factory_make("appsink", nullptr);
    EXPECT_TRUE(pipeline && src && rtx && sink);
    gst_bin_add_many(GST_BIN(pipeline), src, rtx, sink, nullptr);
    EXPECT_TRUE(gst_element_link_many(src, rtx, sink, nullptr));
    GstCaps* caps = gst_caps_from_string(
        "application/x-rtp,media=video,clock-rate=90000,encoding-name=H264,payload=96,ssrc=(uint)1111");
    g_object_set(src, "caps", caps, "format", GST_FORMAT_TIME, nullptr);
    gst_caps_unref(caps);
    GstStructure* pt_map = gst_structure_new("application/x-rtp-pt-map", "96", G_TYPE_UINT, 97u, nullptr);
    GstStructure* ssrc_map = gst_structure_new("application/x-rtp-ssrc-map", "1111", G_TYPE_UINT, kRtxSsrc, nullptr);
    g_object_set(rtx, "payload-type-map", pt_map, "ssrc-map", ssrc_map, "max-size-packets", 50u, "max-size-time", 0u,
                 nullptr);
    gst_structure_free(pt_map);
    gst_structure_free(ssrc_map);
    g_object_set(sink, "sync", FALSE, "max-buffers", 0u, nullptr);
    budget.set_target(1e6);  // 100 kbit/s, room for 5 packets
    gate = gate_retransmissions(rtx, kSsrc, &budget);
    EXPECT_TRUE(gate);
    EXPECT_NE(gst_element_set_state(pipeline, GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);
  }
  ~RtxRig() {
    gate.remove();
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(pipeline);
  }

  void push(guint16 seq) {
    GstBuffer* b = gst_rtp_buffer_new_allocate(1000, 0, 0);
    GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
    gst_rtp_buffer_map(b, GST_MAP_WRITE, &rtp);
    gst_rtp_buffer_set_ssrc(&rtp, kSsrc);
    gst_rtp_buffer_set_seq(&rtp, seq);
    gst_rtp_buffer_set_payload_type(&rtp, 96);
    gst_rtp_buffer_set_timestamp(&rtp, seq * 3000u);
    gst_rtp_buffer_unmap(&rtp);
    GST_BUFFER_PTS(b) = seq * 33 * GST_MSECOND;
    ASSERT_EQ(gst_app_src_push_buffer(GST_APP_SRC(src), b), GST_FLOW_OK);
  }
  void ask(guint16 seq) {
    GstPad* pad = gst_element_get_static_pad(rtx, "src");
    gst_pad_send_event(pad, gst_event_new_custom(GST_EVENT_CUSTOM_UPSTREAM,
                                                 gst_structure_new("GstRTPRetransmissionRequest", "seqnum", G_TYPE_UINT,
                                                                   static_cast<guint>(seq), "ssrc", G_TYPE_UINT, kSsrc,
                                                                   nullptr)));
    gst_object_unref(pad);
  }
  // Packets of each SSRC that come out within `wait`.
  std::pair<int, int> drain(std::chrono::milliseconds wait) {
    int media = 0, resent = 0;
    while (GstSample* s = gst_app_sink_try_pull_sample(GST_APP_SINK(sink), std::chrono::nanoseconds(wait).count())) {
      GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
      if (gst_rtp_buffer_map(gst_sample_get_buffer(s), GST_MAP_READ, &rtp)) {
        (gst_rtp_buffer_get_ssrc(&rtp) == kSsrc ? media : resent) += 1;
        gst_rtp_buffer_unmap(&rtp);
      }
      gst_sample_unref(s);
    }
    return {media, resent};
  }

  GstElement *pipeline = nullptr, *src = nullptr, *rtx = nullptr, *sink = nullptr;
  RetransmitBudget budget{std::chrono::steady_clock::now()};
  PadProbe gate;
};

}  // namespace

TEST(RetransmitGate, AStormOfStaleRequestsCostsNothingAndRealOnesStayWithinTheBudget) {
  RtxRig rig;
  for (guint16 seq = 0; seq < 100; ++seq) rig.push(seq);
  EXPECT_EQ(rig.drain(500ms), std::make_pair(100, 0));

  // The sender holds the newest 50: asks for the oldest ten, again and
  // again, send nothing and spend nothing.
  for (int round = 0; round < 20; ++round)
    for (guint16 seq = 0; seq < 10; ++seq) rig.ask(seq);
  EXPECT_EQ(rig.drain(300ms).second, 0);
  EXPECT_EQ(rig.budget.refused(), 0u);

  // A fresh one is sent again.
  rig.ask(99);
  EXPECT_EQ(rig.drain(1000ms).second, 1);

  // Twenty held ones: the budget's room (five packets, with what it gains
  // meanwhile) goes, the rest is refused.
  for (guint16 seq = 70; seq < 90; ++seq) rig.ask(seq);
  const int resent = rig.drain(500ms).second;
  EXPECT_GE(resent, 3);
  EXPECT_LE(resent, 7);
  EXPECT_GE(rig.budget.refused(), 13u);
}
