// GStreamer's and libnice's own log output reaches the facade under the
// network targets, so the file logger keeps only its warnings and errors.
#include <gtest/gtest.h>

#include <gst/gst.h>

#include "support/log_capture.hpp"
#include "webrtc/peer_connection.hpp"

namespace {

using tqv_core::log::Level;

TEST(LogBridge, LibraryLogsLandUnderNetworkTargets) {
  tqv_test::LogCapture capture;
  ASSERT_TRUE(tqv_core::webrtc::ensure_gstreamer().has_value());

  GstDebugCategory* cat = nullptr;
  GST_DEBUG_CATEGORY_INIT(cat, "webrtcbridgetest", 0, "log bridge test");
  GST_CAT_WARNING(cat, "ostrzezenie %d", 7);
  GST_CAT_ERROR(cat, "blad %s", "x");
  GST_CAT_DEBUG(cat, "below the threshold");  // GStreamer's threshold is warnings
  g_log("libnice", G_LOG_LEVEL_WARNING, "nice %s", "warning");

  std::vector<tqv_test::CapturedRecord> ours;
  for (const auto& r : capture.records()) {
    const bool named = r.target.find("webrtcbridgetest") != std::string::npos || r.target.find("libnice") != std::string::npos;
    if (named && (r.level == Level::Warn || r.level == Level::Error)) {
      ours.push_back(r);
    }
  }
  ASSERT_EQ(ours.size(), 3u);
  EXPECT_EQ(ours[0].target, "webrtc::gst::webrtcbridgetest");
  EXPECT_EQ(ours[0].level, Level::Warn);
  EXPECT_EQ(ours[0].message, "ostrzezenie 7");
  EXPECT_EQ(ours[1].level, Level::Error);
  EXPECT_EQ(ours[2].target, "ice::glib::libnice");
  EXPECT_EQ(ours[2].level, Level::Warn);
  EXPECT_EQ(ours[2].message, "nice warning");
}

}  // namespace
