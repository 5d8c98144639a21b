/*
 * Checks how a record's target decides what is logged. Names of GStreamer categories and GLib
 * domains are turned into targets, and those that begin with a network prefix are held to Warn and
 * Error by the file sink. The levels of both libraries are mapped to the facade's own, and
 * forwarded records are followed into a capture.
 */
#include <gtest/gtest.h>

#include "logfile/file_logger.hpp"
#include "logfile/targets.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace {

using tqv_core::log::Level;
using tqv_core::log::LevelFilter;
using namespace tqv_core::logfile;

TEST(LogTargets, NetworkTargetFilterTable) {
  const tqv_test::TempDir dir;
  // At Trace the sink's own level holds nothing back, so a refusal below can only come from the
  // network rule.
  auto sink = FileLogger::open(LevelFilter::Trace, dir / "tqv.log");
  struct Case {
    std::string_view target;
    bool network;
  };
  const Case cases[] = {
      {"webrtc", true},
      {"webrtc::gst::webrtcbin", true},
      {"rtc", true},
      {"rtcp", true},  // the start counts, not the word
      {"ice", true},
      {"ice::gst::nice", true},
      {"sctp::association", true},
      {"dtls", true},
      {"beast::ws", true},
      {"openssl::handshake", true},
      {"device", false},  // "ice" further on
      {"xwebrtc", false},
      {"WEBRTC", false},  // case-sensitive
      {"Ice", false},
      {"tqv_core::signal", false},
      {"gst::videoconvert", false},
      {"", false},
  };
  // The prefix test and the sink are checked with the same targets, so the two cannot drift apart
  // unnoticed.
  for (const auto& c : cases) {
    EXPECT_EQ(is_network_target(c.target), c.network) << c.target;
    EXPECT_TRUE(sink->enabled(Level::Error, c.target)) << c.target;
    EXPECT_TRUE(sink->enabled(Level::Warn, c.target)) << c.target;
    EXPECT_EQ(sink->enabled(Level::Info, c.target), !c.network) << c.target;
    EXPECT_EQ(sink->enabled(Level::Debug, c.target), !c.network) << c.target;
    EXPECT_EQ(sink->enabled(Level::Trace, c.target), !c.network) << c.target;
  }
}

TEST(LogTargets, LevelFilterTable) {
  const tqv_test::TempDir dir;
  const Level levels[] = {Level::Error, Level::Warn, Level::Info, Level::Debug, Level::Trace};
  const LevelFilter filters[] = {LevelFilter::Off, LevelFilter::Error, LevelFilter::Warn, LevelFilter::Info,
                                 LevelFilter::Debug, LevelFilter::Trace};
  for (const auto filter : filters) {
    auto sink = FileLogger::open(filter, dir / "tqv.log");
    for (const auto level : levels) {
      // Relies on both enums being numbered alike: Off lies below Error, and a filter has the
      // number of the level it is named after. Reordering either one breaks this check.
      EXPECT_EQ(sink->enabled(level, "tqv_core::x"), static_cast<int>(level) <= static_cast<int>(filter));
    }
  }
}

TEST(LogTargets, LibraryRoutesLandOnNetworkPrefixes) {
  struct Case {
    std::string_view category;
    std::string_view target;
  };
  // Categories of the network elements get a network prefix in front of "gst::"; the others start
  // with "gst::" itself and so keep their Info and Debug lines.
  const Case gst[] = {
      {"webrtcbin", "webrtc::gst::webrtcbin"},   {"webrtcice", "webrtc::gst::webrtcice"},
      {"nice", "ice::gst::nice"},                {"nicesrc", "ice::gst::nicesrc"},
      {"dtlssrtpenc", "dtls::gst::dtlssrtpenc"}, {"sctpassociation", "sctp::gst::sctpassociation"},
      {"rtpbin", "rtc::gst::rtpbin"},            {"rtph264pay", "rtc::gst::rtph264pay"},
      {"rtcp", "rtc::gst::rtcp"},                {"srtpdec", "rtc::gst::srtpdec"},
      {"videoconvert", "gst::videoconvert"},     {"appsrc", "gst::appsrc"},
  };
  for (const auto& c : gst) {
    EXPECT_EQ(gst_category_target(c.category), c.target);
    // The expected answer is read from the target: "webrtc::gst::webrtcbin" has "gst::" at
    // position 8 and is a network target, "gst::videoconvert" has it at 0 and is not.
    EXPECT_EQ(is_network_target(gst_category_target(c.category)), c.target.find("gst::") != 0) << c.category;
  }
  EXPECT_EQ(glib_domain_target("libnice"), "ice::glib::libnice");
  EXPECT_EQ(glib_domain_target("libnice-stun"), "ice::glib::libnice-stun");
  EXPECT_EQ(glib_domain_target("GLib-GIO"), "glib::GLib-GIO");
  // With no domain name the "::" is left out too.
  EXPECT_EQ(glib_domain_target(""), "glib");
  EXPECT_TRUE(is_network_target(glib_domain_target("libnice")));
  EXPECT_FALSE(is_network_target(glib_domain_target("GLib")));
}

TEST(LogTargets, ForwardedLibraryRecordsReachTheFacade) {
  tqv_test::LogCapture capture;
  forward_library_log(Level::Warn, "ice::gst::nice", "no candidates {}\r\n");
  // Line ends are cut only at the end of the message; the one inside stays, since escaping it
  // belongs to the file's line format and the capture sees the message before that.
  forward_library_log(Level::Debug, "gst::appsrc", "inner\nline\n");
  const auto records = capture.records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].level, Level::Warn);
  EXPECT_EQ(records[0].target, "ice::gst::nice");
  EXPECT_EQ(records[0].message, "no candidates {}");  // taken as text, not as a format
  EXPECT_EQ(records[1].message, "inner\nline");
}

TEST(LogTargets, LibraryLevels) {
  EXPECT_EQ(level_from_gst(0), std::nullopt);
  EXPECT_EQ(level_from_gst(1), Level::Error);
  EXPECT_EQ(level_from_gst(2), Level::Warn);
  EXPECT_EQ(level_from_gst(3), Level::Debug);
  EXPECT_EQ(level_from_gst(4), Level::Info);
  EXPECT_EQ(level_from_gst(5), Level::Debug);
  EXPECT_EQ(level_from_gst(6), Level::Trace);
  EXPECT_EQ(level_from_gst(9), Level::Trace);
  EXPECT_EQ(level_from_gst(42), std::nullopt);
  // GLib passes its level as a bit mask, not a number: bit 3 is critical, which counts as Error
  // here, and bit 4 is warning.
  EXPECT_EQ(level_from_glib(1u << 3), Level::Error);
  // Bit 0 is GLib's recursion flag and has to be ignored, or this value of 17 would not be
  // recognised as a warning.
  EXPECT_EQ(level_from_glib((1u << 4) | 1u), Level::Warn);
  EXPECT_EQ(level_from_glib(1u << 6), Level::Info);
  EXPECT_EQ(level_from_glib(1u << 7), Level::Debug);
  EXPECT_EQ(level_from_glib(0), std::nullopt);
}

// The peer's abort of the data channels' association is the session's own
// end to report; every other GStreamer line keeps its level.
TEST(LogTargets, AssociationEndLinesOfTheSctpElementsAreDebug) {
  struct Case {
    std::string_view category;
    int gst_level;
    std::string_view message;
    std::optional<Level> level;
  };
  // Lowering to Debug takes the right category, GStreamer level 2 and a matching text together.
  // The same "error:" text stays Warn from webrtcbin and stays Error from sctpenc at level 1, and
  // sctpenc's "Failed to send data" stays Warn because it lacks the "error:" start. Level 0 still
  // gives no level, whatever the text.
  const Case cases[] = {
      {"sctpassociation", 2, "SCTP event SCTP_COMM_LOST received", Level::Debug},
      {"sctpenc", 2, "error: SCTP association went into error state", Level::Debug},
      {"sctpenc", 2, "error: Could not write to resource.", Level::Debug},
      {"sctpdec", 2, "error: Internal data stream error.", Level::Debug},
      {"sctpassociation", 2, "SCTP event SCTP_RESTART received", Level::Warn},
      {"sctpenc", 2, "Failed to send data", Level::Warn},
      {"sctpenc", 1, "error: SCTP association went into error state", Level::Error},
      {"sctpenc", 5, "error: anything", Level::Debug},
      {"webrtcbin", 2, "error: Internal data stream error.", Level::Warn},
      {"nice", 2, "SCTP event SCTP_COMM_LOST received", Level::Warn},
      {"sctpenc", 0, "error: x", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(gst_record_level(c.category, c.gst_level, c.message), c.level) << c.category << " " << c.message;
  }
}

}  // namespace
