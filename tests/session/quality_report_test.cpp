/*
 * Checks the stats message built from two snapshots of the pump's running counters, the encoder
 * targets, the bitrate estimate and the quality state. Rates and averages come from the difference
 * between the snapshots over the interval, while totals and sizes come from the newer one. The
 * tests also pin the rounding, the null values and the good, fair or poor grade.
 */
#include "session/quality_report.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "records/json_write.hpp"

using namespace tqv_core;
using namespace tqv_core::session;
using nlohmann::json;

namespace {

QualityState quality(std::uint32_t w, std::uint32_t h) { return QualityState(w, h, 4096, 2304); }

}  // namespace

// The empty previous snapshot makes the whole counters the interval's change. Over 1.5 s, 45
// frames give 30 fps, 60 captures give 40, and 250,000 bytes give 250,000 x 8 / 1.5 = 1,333,333
// bit/s. Encode time is averaged over the 45 frames (4.25 ms, shown as 4.3) and latency over the
// 40 written ones. The scale is 1280 / 1920, rounded to 0.7.
TEST(QualityReport, FirstReportCountsFromZeroWithEveryKeyInOrder) {
  media::PumpStats cur;
  cur.encoder = "mediafoundation";
  cur.frames = 45;
  cur.bytes = 250'000;
  cur.encode_us = 45 * 4'250;
  cur.latency_us = 40 * 12'345;
  cur.written = 40;
  cur.captured = 60;
  cur.width = 1280;
  cur.height = 720;
  cur.qp_sum = 45 * 27;
  cur.qp_count = 45;
  cur.qp_min = 22;
  cur.qp_max = 31;
  auto q = quality(1920, 1080);
  const EncoderTargets targets{36, 2'000'000, 30, 1280, false, true};
  const json r = quality_report(cur, {}, 1.5, targets, BitrateEstimate{12.34, 2'500'000, 0.0125}, q, 2);
  EXPECT_EQ(records::to_compact_text(r),
            R"({"bitrate":1333333,"cap_fps":40.0,"captured_total":60,"codec":"H264 High","enc_ms":4.3,)"
            R"("encoder":"mediafoundation","fps":30.0,"h":720,"lat_ms":12.3,"loss":0.013,"max_fps":30,"mode":"auto",)"
            R"("qp":27.0,"qp_max":31,"qp_min":22,"quality":"good","refine_encoder":null,"refine_qp":null,)"
            R"("rtt_ms":12.3,"scale":0.7,"sent_total":45,"t":"stats","target_bitrate":2000000,"w":1280})");
  EXPECT_EQ(r.size(), 24u);
}

TEST(QualityReport, AnIdleIntervalAndAnUnknownRoundTrip) {
  media::PumpStats prev;
  prev.encoder = "openh264";
  prev.frames = 10;
  prev.bytes = 5000;
  prev.qp_sum = 300;
  prev.qp_count = 10;
  // Equal counters mean nothing was encoded in the interval. The quantiser is then null, not the
  // 300 / 10 = 30 of the totals, and the time averages are 0 instead of a division by zero.
  media::PumpStats cur = prev;
  cur.refine_encoder = "openh264";
  cur.refine_qp = 18;
  auto q = quality(1920, 1080);
  const json r = quality_report(cur, prev, 1.0, EncoderTargets{}, BitrateEstimate{std::nullopt, 600'000, 0}, q, 2);
  EXPECT_EQ(r["fps"], 0.0);
  EXPECT_EQ(r["enc_ms"], 0);
  EXPECT_EQ(r["lat_ms"], 0);
  EXPECT_TRUE(r["qp"].is_null());
  EXPECT_TRUE(r["rtt_ms"].is_null());
  EXPECT_EQ(r["bitrate"], 0);
  EXPECT_EQ(r["codec"], "H264 Constrained Baseline");  // the software encoder whatever was negotiated
  EXPECT_EQ(r["refine_encoder"], "openh264");
  EXPECT_EQ(r["refine_qp"], 18);
  EXPECT_EQ(r["scale"], 0.0);
  EXPECT_EQ(r["quality"], "good");  // unknown rtt counts as 0
  // Counters that went down count as no change.
  media::PumpStats lower;
  // The counters are unsigned, so a plain subtraction of 10 from 0 would wrap to a huge frame
  // rate.
  EXPECT_EQ(quality_report(lower, prev, 1.0, EncoderTargets{}, BitrateEstimate{}, q, 0)["fps"], 0.0);
}

TEST(QualityReport, RoundingHalvesAwayFromZeroAndNonFiniteIsNull) {
  // 12.25 is exact in binary, so this is a true tie; rounding halves to even would give 12.2.
  EXPECT_EQ(round1(12.25), 12.3);
  EXPECT_EQ(round1(-12.25), -12.3);
  EXPECT_EQ(round3(0.0125), 0.013);
  // Scaling the largest double up for rounding overflows to infinity, which JSON cannot hold.
  EXPECT_TRUE(finite_or_null(round1(std::numeric_limits<double>::max())).is_null());
  EXPECT_TRUE(finite_or_null(std::numeric_limits<double>::quiet_NaN()).is_null());
  media::PumpStats cur;
  // This many bytes in a millisecond exceeds 64 bits once turned into bits per second, so the
  // bitrate stops at the largest value instead of wrapping.
  cur.bytes = std::numeric_limits<std::uint64_t>::max();
  auto q = quality(1920, 1080);
  EXPECT_EQ(quality_report(cur, {}, 0.001, EncoderTargets{}, BitrateEstimate{}, q, 0)["bitrate"],
            std::numeric_limits<std::uint64_t>::max());
  const json r = quality_report(cur, {}, 1, EncoderTargets{}, BitrateEstimate{std::numeric_limits<double>::infinity(),
                                                                               0, std::numeric_limits<double>::quiet_NaN()},
                                q, 0);
  EXPECT_TRUE(r["rtt_ms"].is_null());
  EXPECT_TRUE(r["loss"].is_null());
}

TEST(QualityReport, GradeTable) {
  struct Case {
    std::uint32_t w, h;
    double target, loss;
    std::optional<double> rtt;
    const char* grade;
  };
  // The expected rate is width x height x 15 x 0.02, at most 3,000,000. A target of at least 80 %
  // of it is good: for 3840 x 2160 that is 1,990,656, and one bit less is fair. Loss and round
  // trip can lower the grade however high the target is.
  const Case cases[] = {
      {1920, 1080, 20'000'000, 0.1, 100, "fair"},  // not above 0.1, but above 0.02
      {1920, 1080, 20'000'000, 0.1001, 100, "poor"},
      {1920, 1080, 20'000'000, 0, 401, "poor"},
      {1920, 1080, 20'000'000, 0, 151, "fair"},
      {1920, 1080, 186'000, 0, 50, "poor"},  // expected 622,080
      {1920, 1080, 400'000, 0, 50, "fair"},
      {1920, 1080, 600'000, 0, 50, "good"},
      {3840, 2160, 1'990'656, 0, 50, "good"},  // 0.8 x 3840 x 2160 x 15 x 0.02
      {3840, 2160, 1'990'655, 0, 50, "fair"},
      {7680, 4320, 2'400'000, 0, 50, "good"},  // expected capped at 3,000,000
      {7680, 4320, 2'399'999, 0, 50, "fair"},
  };
  for (const auto& c : cases) {
    // Using the source size as its own limit keeps the scale at 1, so the expected rate follows
    // from the row's full size.
    QualityState q(c.w, c.h, c.w, c.h);
    EXPECT_EQ(quality_grade(BitrateEstimate{c.rtt, c.target, c.loss}, q), std::string_view(c.grade)) << c.target << " " << c.loss;
  }
}
