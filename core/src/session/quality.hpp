// Adaptive quality of one session: the bitrate estimator turns the viewer's
// receiver reports into a target bitrate, and the quality state derives from
// it, the viewer's request and the captured display the encoder targets the
// pump reads from its settings. Plain state, driven by the session task with
// instants from its clock.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <utility>

#include "media/pump_shared.hpp"
#include "platform/platform.hpp"
#include "records/viewer_msg.hpp"
#include "session/sdp.hpp"
#include "session/session_msg.hpp"

namespace tqv_core::session {

using Instant = std::chrono::steady_clock::time_point;

inline constexpr std::uint32_t kAllDisplays = 0xFFFFFFFF;

struct BitrateEstimate {
  std::optional<double> rtt;  // ms
  double target = 0;          // bit/s
  double loss = 0;            // fraction
  // What the link carries when that is under the lowest target (bit/s; 0:
  // no such limit): the encoder keeps its target, the pump sends no more.
  double send_limit = 0;
};

class BitrateEstimator {
 public:
  // The start target for a display of w x h: w * h * 3.5 within 6..16 Mbit/s.
  BitrateEstimator(std::uint32_t w, std::uint32_t h);

  // One step per statistics tick; `report` tells whether the viewer's
  // receiver report was there (loss and rtt only count with it).
  // `delivered` is what reached the viewer in the last interval (bit/s:
  // what was sent less what the report says was lost); on an overloaded
  // path (loss above 10 %) the target goes at once to a little under it.
  // The loss rule alone takes a target
  // that started far above a slow link's rate many seconds to come down,
  // while the queue in front of the link stays full.
  BitrateEstimate update(Instant now, bool report, double loss, std::optional<double> rtt_ms,
                         std::optional<double> delivered = std::nullopt);

  // One step on the viewer's transport-wide feedback in place of a receiver
  // report: its window's loss goes through the rules of `update` (with the
  // receiver report's round-trip time). A window in which less arrived than
  // was sent (under 97 %) has a queue forming in front of the link: the
  // target does not grow. A link that drops more than a tenth of the
  // window, or delivers under 92 % of it, is at its rate: the target goes
  // just under what arrived (under heavy loss in place of the 30 % cut),
  // and never up; when it lost packets, for 20 s after it the target grows
  // no higher than 85 % of that rate.
  //
  // A link slower than the lowest target (what arrived, 85 % of it, is
  // under it) gets a send limit at that rate in place of a lower target.
  // It holds for 20 s after the last window that found the link at its
  // rate, then grows as the target would over clean windows and goes once
  // it reaches the lowest target; it stays while the window lost packets.
  // Meanwhile the target stays at the lowest.
  BitrateEstimate update_from_link(Instant now, const LinkFeedback& link, std::optional<double> rtt_ms);

 private:
  // The receiver report's rules; the growth factor of this step.
  double step(Instant now, bool report, double loss, std::optional<double> rtt_ms, std::optional<double> delivered);
  // Within 20 s of the last window that found the link at its rate by lost
  // packets, a target grown from `before` goes no higher than 85 % of that rate.
  void hold_growth(Instant now, double before);
  // A clean step: the send limit grows by `growth` once its hold is over,
  // and goes at the floor.
  void grow_send_limit(Instant now, double growth);

 public:
  std::optional<double> min_rtt;
  std::optional<double> last_rtt;
  std::optional<Instant> congested_since;
  std::optional<Instant> last_update;
  double target = 0;
  double loss = 0;
  double send_limit = 0;
  std::optional<Instant> limited_at;  // the last window that set the send limit
  // What arrived in the last window that lost packets at the link's rate (bit/s), and when.
  double found_rate = 0;
  std::optional<Instant> found_at;
};

struct EncoderTargets {
  std::optional<std::uint32_t> max_qp;
  std::uint32_t bitrate = 6'000'000;
  std::uint32_t fps = 30;
  std::uint32_t width = 2;
  bool best = false;
  bool refine = false;
  // Under the bitrate when the link takes less than the lowest target (0:
  // the bitrate): the pump's limit for what it sends.
  std::uint32_t send_limit = 0;
  bool operator==(const EncoderTargets&) const = default;
};

class QualityState {
 public:
  QualityState(std::uint32_t src_w, std::uint32_t src_h, std::uint32_t max_w, std::uint32_t max_h);

  // The captured display switched or changed size.
  void set_source(std::uint32_t src_w, std::uint32_t src_h, std::uint32_t max_w, std::uint32_t max_h);
  void apply_request(const Request& request);
  // The frame-rate rule of auto mode: a struggling stream lowers the scale
  // cap, headroom raises it again slowly.
  void step_fps(Instant now, double sent_fps, bool busy);
  EncoderTargets targets(Instant now, const BitrateEstimate& estimate, bool busy);

  std::optional<double> pinned_scale;
  std::optional<std::uint32_t> max_fps;
  std::optional<std::uint32_t> max_bitrate;
  records::QualityMode mode = records::QualityMode::Auto;
  std::uint32_t src_w = 0, src_h = 0;
  std::uint32_t max_w = 0, max_h = 0;
  double scale = 1;
  double scale_cap = 1;
  std::optional<double> pending_scale;
  std::optional<Instant> pending_since;
  std::optional<Instant> down_since;
  std::optional<Instant> up_since;
  std::uint32_t fps = 30;

 private:
  bool follows_network() const { return mode == records::QualityMode::Auto && !pinned_scale; }
  // min(max_w / w', max_h / h'); mode best fits within 3840 x 2160.
  double fit() const;
  double base_scale() const;
};

// The size of a display of the platform (kAllDisplays: all together), or
// 1920 x 1080 when there is no such entry.
std::pair<std::uint32_t, std::uint32_t> display_size(platform::Platform& platform, std::uint32_t index);

// Writes the targets into the pump's settings record.
media::PumpSettings pump_settings(const EncoderTargets& targets);
void store_targets(media::PumpShared& pump, const EncoderTargets& targets);
// The targets as the pump's settings hold them (for the software-fallback
// check, which looks at the stored `best`).
EncoderTargets targets_of(const media::PumpSettings& settings);

}  // namespace tqv_core::session
