/*
 * Turns two snapshots of the pump's counters into the JSON statistics message for the viewer.
 * Differences between them, divided by the elapsed time or by a count, give rates and averages;
 * sizes and totals come straight from the newer snapshot. The grade is worked out from the
 * estimate and the quality state and added to the same object. Nothing is stored here, so the
 * caller keeps the previous snapshot.
 */
#include "session/quality_report.hpp"

#include <cmath>
#include <limits>
#include <string>

#include "session/sdp.hpp"

namespace tqv_core::session {

namespace {

// A counter that went backwards counts as no progress; plain unsigned subtraction would wrap to a
// huge number.
std::uint64_t delta(std::uint64_t current, std::uint64_t previous) {
  return current > previous ? current - previous : 0;
}

nlohmann::json optional_i32(const std::optional<std::int32_t>& v) {
  return v ? nlohmann::json(*v) : nlohmann::json(nullptr);
}

// Casting a double outside the integer's range is undefined, so both limits are tested first.
std::uint64_t to_u64_saturating(double x) {
  if (!(x > 0)) return 0;  // negative or NaN
  if (x >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(x);
}

}  // namespace

double round1(double x) { return std::round(x * 10) / 10; }
double round3(double x) { return std::round(x * 1000) / 1000; }

nlohmann::json finite_or_null(double x) { return std::isfinite(x) ? nlohmann::json(x) : nlohmann::json(nullptr); }

std::string_view quality_grade(const BitrateEstimate& estimate, const QualityState& q) {
  // A missing round-trip time counts as 0, which leaves the grade to loss and bitrate.
  const double rtt = estimate.rtt.value_or(0);
  const double loss = estimate.loss;
  const double bwe = estimate.target;
  if (loss > 0.1 || rtt > 400) return "poor";
  // For 1920 x 1080 at scale 1 this is 2,073,600 * 15 * 0.02 = 622,080 bit/s: a target under
  // 186,624 is poor, one under 497,664 at best fair.
  double expected = static_cast<double>(q.src_w) * static_cast<double>(q.src_h) * q.scale * q.scale * 15 * 0.02;
  expected = std::min(expected, 3'000'000.0);
  if (bwe < 0.3 * expected) return "poor";
  if (rtt > 150 || loss > 0.02 || bwe < 0.8 * expected) return "fair";
  return "good";
}

nlohmann::json quality_report(const media::PumpStats& cur, const media::PumpStats& prev, double elapsed,
                              const EncoderTargets& targets, const BitrateEstimate& estimate,
                              const QualityState& q, std::uint8_t profile) {
  const double dt = elapsed;
  const std::uint64_t frames = delta(cur.frames, prev.frames);
  const std::uint64_t bytes = delta(cur.bytes, prev.bytes);
  const std::uint64_t encode_us = delta(cur.encode_us, prev.encode_us);
  const std::uint64_t latency_us = delta(cur.latency_us, prev.latency_us);
  const std::uint64_t written = delta(cur.written, prev.written);
  const std::uint64_t captured = delta(cur.captured, prev.captured);
  const std::uint64_t qp_sum = delta(cur.qp_sum, prev.qp_sum);
  const std::uint64_t qp_count = delta(cur.qp_count, prev.qp_count);

  nlohmann::json r = nlohmann::json::object();
  r["t"] = "stats";
  r["fps"] = finite_or_null(round1(static_cast<double>(frames) / dt));
  r["cap_fps"] = finite_or_null(round1(static_cast<double>(captured) / dt));
  r["captured_total"] = cur.captured;
  r["sent_total"] = cur.frames;
  r["bitrate"] = to_u64_saturating(static_cast<double>(bytes) * 8 / dt);
  r["target_bitrate"] = targets.bitrate;
  r["max_fps"] = targets.fps;
  r["w"] = cur.width;
  r["h"] = cur.height;
  r["rtt_ms"] = estimate.rtt ? finite_or_null(round1(*estimate.rtt)) : nlohmann::json(nullptr);
  r["loss"] = finite_or_null(round3(estimate.loss));
  r["encoder"] = cur.encoder;
  r["codec"] = std::string(h264_profile_name(cur.encoder == "openh264" ? 0 : profile));
  // 60,000 us over 30 frames gives 2.0 ms. An interval without frames reports 0, while the qp
  // average below reports null.
  r["enc_ms"] =
      frames > 0 ? finite_or_null(round1(static_cast<double>(encode_us) / static_cast<double>(frames) / 1000)) : nlohmann::json(0);
  r["qp"] = qp_count > 0 ? finite_or_null(round1(static_cast<double>(qp_sum) / static_cast<double>(qp_count)))
                         : nlohmann::json(nullptr);
  r["qp_min"] = optional_i32(cur.qp_min);
  r["qp_max"] = optional_i32(cur.qp_max);
  r["refine_qp"] = optional_i32(cur.refine_qp);
  r["refine_encoder"] = cur.refine_encoder.empty() ? nlohmann::json(nullptr) : nlohmann::json(cur.refine_encoder);
  // Rounded to one decimal, so 1280 of 1920 gives 0.7. A source width of 0 is replaced by 1 to
  // avoid dividing by zero.
  r["scale"] = finite_or_null(round1(static_cast<double>(cur.width) / (q.src_w == 0 ? 1.0 : q.src_w)));
  r["lat_ms"] =
      written > 0 ? finite_or_null(round1(static_cast<double>(latency_us) / static_cast<double>(written) / 1000)) : nlohmann::json(0);
  r["mode"] = std::string(records::quality_mode_name(q.mode));
  r["quality"] = std::string(quality_grade(estimate, q));
  return r;
}

}  // namespace tqv_core::session
