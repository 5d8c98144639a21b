#include "session/quality.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

namespace tqv_core::session {

namespace {

using records::QualityMode;

constexpr double kMinBitrate = 300'000;
constexpr double kMaxBitrate = 20'000'000;
constexpr double kEps = 0.000001;
constexpr double kSaturatedShare = 0.92;
constexpr double kQueueShare = 0.97;
// A send limit stays above this: a frame now and then still goes.
constexpr double kMinSendLimit = 60'000;
// The target and a send limit stay under where the link was last found at
// its rate this long: each probe above it loses packets of pictures, and
// the picture stands still for seconds until a key frame gets through.
constexpr auto kRateHold = std::chrono::seconds(20);
constexpr std::uint32_t kBestMaxW = 3840, kBestMaxH = 2160;

// Whether `now` is within kRateHold of `since`.
bool within_hold(const std::optional<Instant>& since, Instant now) {
  return since && now >= *since && now - *since < kRateHold;
}

// Whole seconds from `since` to `now`; none when the clock ran backwards.
std::optional<std::int64_t> whole_seconds(Instant since, Instant now) {
  if (now < since) return std::nullopt;
  return std::chrono::duration_cast<std::chrono::seconds>(now - since).count();
}

bool at_least(const std::optional<Instant>& since, Instant now, std::int64_t secs) {
  if (!since) return false;
  const auto held = whole_seconds(*since, now);
  return held && *held >= secs;
}

double dim(std::uint32_t v) { return v < 3 ? 2.0 : static_cast<double>(v); }

}  // namespace

BitrateEstimator::BitrateEstimator(std::uint32_t w, std::uint32_t h)
    : target(std::clamp(static_cast<double>(w) * static_cast<double>(h) * 3.5, 6'000'000.0, 16'000'000.0)) {}

BitrateEstimate BitrateEstimator::update(Instant now, bool report, double report_loss, std::optional<double> rtt,
                                         std::optional<double> delivered) {
  const double before = target;
  const double growth = step(now, report, report_loss, rtt, delivered);
  hold_growth(now, before);
  // Without the link's feedback a send limit grows as the target does.
  if (report && report_loss <= 0.02) grow_send_limit(now, growth);
  if (send_limit > 0) target = kMinBitrate;
  return BitrateEstimate{last_rtt, target, loss, send_limit};
}

void BitrateEstimator::hold_growth(Instant now, double before) {
  if (!within_hold(found_at, now) || target <= before) return;
  target = std::max(before, std::min(target, found_rate * kCarriedShare));
}

void BitrateEstimator::grow_send_limit(Instant now, double growth) {
  if (send_limit <= 0) return;
  if (within_hold(limited_at, now)) return;
  send_limit *= growth;
  if (send_limit >= kMinBitrate) send_limit = 0;
}

double BitrateEstimator::step(Instant now, bool report, double report_loss, std::optional<double> rtt,
                              std::optional<double> delivered) {
  double growth = 1.15;
  if (last_update) {
    double d = 0.1;
    if (now >= *last_update) d = std::chrono::duration<double>(now - *last_update).count();
    growth = std::pow(1.15, std::clamp(d, 0.1, 2.0));
  }
  last_update = now;

  if (rtt && *rtt > 0) {
    min_rtt = min_rtt ? std::min(*min_rtt, *rtt) : *rtt;
    last_rtt = *rtt;
  }
  const bool delayed = last_rtt && min_rtt && *last_rtt > *min_rtt + 150;

  if (delayed) {
    if (!congested_since) congested_since = now;
    const auto held = whole_seconds(*congested_since, now);
    const bool long_held = held && *held >= 3;
    if (report) {
      loss = report_loss;
      if (loss > 0.1) target *= 0.7;
      else if (loss > 0.05) target *= 0.85;
      else if (loss > 0.02) {
      } else if (long_held) target *= 0.85;
      if (long_held) congested_since = now;
    }
  } else {
    congested_since.reset();
    if (report) {
      loss = report_loss;
      if (loss > 0.1) target *= 0.7;
      else if (loss > 0.05) target *= 0.85;
      else if (loss > 0.02) {
      } else target *= growth;
    }
  }
  // What got through an overloaded path (a tenth or more of it lost) is
  // the path's rate at most: the target goes just under it, so the queue
  // drains (retransmissions and packet overhead come on top). Lighter loss
  // or a longer round trip say nothing of the rate: what got through is
  // then only what was sent, and a bound by it would ratchet down.
  if (report && delivered && *delivered > 0 && report_loss > 0.1) {
    target = std::min(target, *delivered * kCarriedShare);
  }
  target = std::clamp(target, kMinBitrate, kMaxBitrate);
  return growth;
}

BitrateEstimate BitrateEstimator::update_from_link(Instant now, const LinkFeedback& link,
                                                   std::optional<double> rtt_ms) {
  const double before = target;
  const double growth = step(now, true, link.loss, rtt_ms, std::nullopt);
  const double arrived = link.sent > 0 ? link.received / link.sent : 1.0;
  if (arrived < kQueueShare && target > before) target = before;
  // A queue: what arrived came slower than it was sent, in a window that
  // holds enough packets to tell.
  const bool queued =
      link.settled && link.received > 0 && arrived < kSaturatedShare && link.sent >= kFewPacketsRate;
  if (link.received > 0) {
    // What arrived is what the link carries. Under heavy loss the target
    // goes just under it in place of the 30 % cut: after a step down the
    // cut would go on while the old rate's queue drains, down to the floor,
    // and the climb back takes many seconds. Only a window that found the
    // link at its rate (below) is held to, or gives a send limit; one just
    // after a pause in the feedback bounds nothing.
    const double carried = link.received * kCarriedShare;
    if (link.loss > kOverLoss && link.settled) target = std::min(before, carried);
    else if (queued) target = std::min(target, carried);
  }
  // A window since the last that lost a tenth or more bounds the target as
  // the newest would (the pump already went under it).
  if (link.over > 0) target = std::min(target, link.over * kCarriedShare);
  const bool at_rate = link.overloaded() || queued;
  // Found at its rate by packets lost (a queue that only grows may be a
  // burst the link takes).
  std::optional<double> found;
  if (at_rate && link.loss > 0.02 && link.loss * link.sent >= kLostPacketsRate) found = link.received;
  if (link.over > 0) found = std::min(found.value_or(link.over), link.over);
  if (found) {
    found_rate = *found;
    found_at = now;
  } else if (at_rate && within_hold(found_at, now)) {
    // The window that found the rate may have spanned a step down, part of
    // it at the rate before: a queue after it says the link carries less.
    found_rate = std::min(found_rate, link.received);
  }
  hold_growth(now, before);
  const double least = found.value_or(link.received);
  const bool bounded = at_rate || link.over > 0;
  if (bounded && least * kCarriedShare < kMinBitrate) {
    send_limit = std::max(least * kCarriedShare, kMinSendLimit);
    limited_at = now;
  } else if (link.loss <= 0.02 && arrived >= kQueueShare) {
    grow_send_limit(now, growth);
  } else if (bounded) {
    send_limit = 0;  // the link takes the lowest target at least
  }
  // Under a send limit the target waits at the floor: grown meanwhile, it
  // would put the pump far over the link once the limit goes.
  if (send_limit > 0) target = kMinBitrate;
  target = std::clamp(target, kMinBitrate, kMaxBitrate);
  return BitrateEstimate{last_rtt, target, loss, send_limit};
}

QualityState::QualityState(std::uint32_t w, std::uint32_t h, std::uint32_t mw, std::uint32_t mh)
    : src_w(w), src_h(h), max_w(mw), max_h(mh) {
  scale = std::clamp(std::min(fit(), 1.0), 0.1, 1.0);
}

double QualityState::fit() const {
  std::uint32_t lw = max_w, lh = max_h;
  if (mode == QualityMode::Best) {
    lw = std::min(lw, kBestMaxW);
    lh = std::min(lh, kBestMaxH);
  }
  return std::min(static_cast<double>(lw) / dim(src_w), static_cast<double>(lh) / dim(src_h));
}

double QualityState::base_scale() const {
  if (pinned_scale) return std::clamp(*pinned_scale, 0.25, 1.0);
  switch (mode) {
    case QualityMode::Balanced: return std::min(1.0, std::max(2560.0 / dim(src_w), 0.75));
    case QualityMode::Speed: return std::min(1.0, std::max(1920.0 / dim(src_w), 0.75));
    case QualityMode::Best:
    case QualityMode::Auto: break;
  }
  return 1.0;
}

void QualityState::set_source(std::uint32_t w, std::uint32_t h, std::uint32_t mw, std::uint32_t mh) {
  src_w = w;
  src_h = h;
  max_w = mw;
  max_h = mh;
  scale = std::clamp(std::min(scale, fit()), 0.1, 1.0);
}

void QualityState::apply_request(const Request& request) {
  pinned_scale = request.scale;
  max_fps = request.max_fps;
  max_bitrate = request.max_bitrate;
  mode = request.mode;
  pending_scale.reset();
  pending_since.reset();
  down_since.reset();
  scale_cap = 1;
  if (follows_network()) scale = std::clamp(std::min(fit(), 1.0), 0.1, 1.0);
  else scale = std::clamp(std::min(base_scale(), fit()), 0.1, 1.0);
}

void QualityState::step_fps(Instant now, double sent_fps, bool busy) {
  if (!follows_network()) return;
  if (fps <= 10 && busy && sent_fps < 5) {
    up_since.reset();
    if (!down_since) down_since = now;
    if (at_least(down_since, now, 2)) {
      double cap = scale;
      for (const double c : {0.75, 0.5, 0.375, 0.25}) {
        if (c < scale - kEps) {
          cap = c;
          break;
        }
      }
      scale_cap = cap;
      down_since.reset();
    }
    return;
  }
  down_since.reset();
  if (scale_cap < 1 && sent_fps >= fps * 0.8) {
    if (!up_since) up_since = now;
    if (at_least(up_since, now, 10)) {
      double cap = 1;
      for (const double c : {0.25, 0.375, 0.5, 0.75}) {
        if (c > scale_cap + kEps) {
          cap = c;
          break;
        }
      }
      scale_cap = cap;
      up_since.reset();
    }
  }
}

EncoderTargets QualityState::targets(Instant now, const BitrateEstimate& estimate, bool busy) {
  // 1. Bitrate.
  const double ceiling =
      max_bitrate ? std::clamp(static_cast<double>(*max_bitrate), kMinBitrate, kMaxBitrate) : kMaxBitrate;
  double truncated = std::trunc(estimate.target);
  if (!(truncated >= 0)) truncated = 0;
  truncated = std::min(truncated, static_cast<double>(std::numeric_limits<std::uint32_t>::max()));
  const std::uint32_t bitrate =
      truncated < kMinBitrate ? static_cast<std::uint32_t>(kMinBitrate)
                              : static_cast<std::uint32_t>(std::min(truncated, ceiling));
  const double br = bitrate;
  const double area = static_cast<double>(src_w) * static_cast<double>(src_h);

  // 2-3. Scale.
  if (follows_network()) {
    const double w1920 = std::min(1920.0 / dim(src_w), 1.0);
    const double c = std::clamp(fit(), 0.1, 1.0);
    double u = std::min(c, std::max(scale_cap, w1920));
    const bool good = estimate.loss < 0.01 && (!estimate.rtt || *estimate.rtt < 150) && br >= area * u * u * 5 * 0.02;
    if (!good) {
      double m = std::min(u, 0.25);
      for (const double step : {1.0, 0.75, 0.5, 0.375}) {
        const double cand = std::min(u, step);
        if (br >= area * cand * cand * 10 * 0.02) {
          m = cand;
          break;
        }
      }
      u = std::max(m, std::min(w1920, u));
    }
    if (std::abs(u - scale) < kEps) {
      pending_scale.reset();
      pending_since.reset();
    } else if (pending_scale && std::abs(*pending_scale - u) < kEps) {
      if (at_least(pending_since, now, u < scale ? 2 : 5)) {
        scale = u;
        pending_scale.reset();
        pending_since.reset();
      }
    } else {
      pending_scale = u;
      pending_since = now;
    }
  } else {
    scale = std::clamp(std::min(base_scale(), fit()), 0.1, 1.0);
  }

  // 4. Frame rate and quantiser limit.
  EncoderTargets out;
  std::uint32_t b = 30;
  switch (mode) {
    case QualityMode::Best:
      b = 10;
      break;
    case QualityMode::Balanced:
      b = 30;
      out.max_qp = 32;
      break;
    case QualityMode::Speed:
      b = 60;
      break;
    case QualityMode::Auto: {
      out.max_qp = 36;
      const double e = std::max(area * scale * scale * 0.02, 1.0);
      const double a = br / e;
      if (busy && a >= 60) b = 60;
      else if (a >= 30) b = 30;
      else if (a >= 20) b = 20;
      else if (a >= 15) b = 15;
      else if (a >= 10) b = 10;
      else b = 5;
      break;
    }
  }
  fps = max_fps ? std::max<std::uint32_t>(std::min(*max_fps, b), 5) : b;

  // 5. Width.
  double w = std::round(static_cast<double>(src_w) * scale);
  w = std::clamp(w, 0.0, static_cast<double>(std::numeric_limits<std::uint32_t>::max()));
  std::uint32_t width = static_cast<std::uint32_t>(w) & ~std::uint32_t{1};
  out.bitrate = bitrate;
  out.fps = fps;
  out.width = std::max<std::uint32_t>(width, 2);
  out.best = mode == QualityMode::Best;
  out.refine = mode == QualityMode::Auto;
  if (estimate.send_limit > 0 && estimate.send_limit < br) out.send_limit = static_cast<std::uint32_t>(estimate.send_limit);
  return out;
}

std::pair<std::uint32_t, std::uint32_t> display_size(platform::Platform& platform, std::uint32_t index) {
  if (index == kAllDisplays) {
    if (auto all = platform.all_displays()) return {all->w, all->h};
    return {1920, 1080};
  }
  const auto screens = platform.displays();
  if (index < screens.size()) return {screens[index].w, screens[index].h};
  return {1920, 1080};
}

media::PumpSettings pump_settings(const EncoderTargets& t) {
  media::PumpSettings s;
  s.max_qp_on = t.max_qp ? 1 : 0;
  s.max_qp = t.max_qp.value_or(0);
  s.bitrate = t.bitrate;
  s.fps = t.fps;
  s.capture_width = t.width;
  s.software_only = t.best;
  s.refine = t.refine;
  s.send_limit = t.send_limit;
  return s;
}

void store_targets(media::PumpShared& pump, const EncoderTargets& targets) { pump.set_settings(pump_settings(targets)); }

EncoderTargets targets_of(const media::PumpSettings& s) {
  EncoderTargets t;
  if (s.max_qp_on) t.max_qp = s.max_qp;
  t.bitrate = s.bitrate;
  t.fps = s.fps;
  t.width = s.capture_width;
  t.best = s.software_only;
  t.refine = s.refine;
  t.send_limit = s.send_limit;
  return t;
}

}  // namespace tqv_core::session
