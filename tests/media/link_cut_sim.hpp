// A session's stream over a link that gets slow, in virtual time: the pump
// with the software encoder on screen-like content, the session's estimator
// and quality state once a second, and between them a simulated link like a
// token-bucket shaper (a queue of 150 ms, tail drops, no pacing anywhere, as
// a router queue in front of webrtcbin). The viewer reports loss and delay
// once a second and asks for a key frame after every frame it lost a packet
// of; it can show a frame only when the frame and everything back to the
// last key frame arrived whole. Only the encoding is real work.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "media/h264_parse.hpp"
#include "media/pump_loop.hpp"
#include "session/quality.hpp"
#include "synthetic_screen.hpp"

namespace tqv_test {

struct LinkCutPlan {
  uint32_t width = 960, height = 540;
  double fast = 6'000'000, slow = 1'000'000;  // bit/s before and after the cut
  std::chrono::seconds cut_at{15}, end{75};
  std::chrono::milliseconds queue{150};
  double bucket = 16 * 1024;  // the shaper's burst, bytes
  size_t packet = 1200;
  double base_delay_ms = 2;
  // The screen stands still (no new frames) for this long from still_at.
  std::chrono::seconds still_at{0}, still_for{0};
};

// Per second of the run, and every instant the viewer could show a new frame.
struct LinkCutRun {
  std::vector<double> sent_bits, decoded, target, keys, lost_packets, key_bytes;
  std::vector<std::chrono::nanoseconds> decoded_at;  // since the start
  uint64_t frames_in = 0;
};

struct ShapedLink {
  double rate = 0;    // bit/s
  double queued = 0;  // bytes waiting
  std::chrono::steady_clock::time_point last;
  // This second's figures.
  uint64_t sent_packets = 0, lost_packets = 0, delivered = 0;
  double delay_sum_ms = 0;

  void drain(std::chrono::steady_clock::time_point now) {
    queued = std::max(0.0, queued - rate / 8 * std::chrono::duration<double>(now - last).count());
    last = now;
  }
  // True when the packet got through; its delay in ms.
  bool send(std::chrono::steady_clock::time_point now, size_t bytes, const LinkCutPlan& plan, double& delay_ms) {
    drain(now);
    ++sent_packets;
    const double limit = rate / 8 * std::chrono::duration<double>(plan.queue).count() + plan.bucket;
    if (queued + static_cast<double>(bytes) > limit) {
      ++lost_packets;
      return false;
    }
    queued += static_cast<double>(bytes);
    delay_ms = plan.base_delay_ms + queued * 8 / rate * 1000;
    delay_sum_ms += delay_ms;
    ++delivered;
    return true;
  }
};

inline LinkCutRun simulate_link_cut(const LinkCutPlan& plan) {
  using namespace tqv_core;
  using namespace std::chrono_literals;
  using Clock = std::chrono::steady_clock;
  Clock::time_point t = Clock::time_point{} + 1000s;
  const auto start = t;
  auto shared = std::make_shared<media::PumpShared>(plan.width);
  auto [tx, rx] = media::make_sample_channel(10'000);
  media::PumpLoop loop(shared, std::move(tx), media::H264Profile::ConstrainedBaseline,
                       media::default_pump_encoders(), [&] { return t; }, false);

  session::BitrateEstimator estimator(plan.width, plan.height);
  session::QualityState quality(plan.width, plan.height, 3840, 2160);
  auto estimate = estimator.update(t, false, 0, std::nullopt);
  session::store_targets(*shared, quality.targets(t, estimate, false));

  ShapedLink link;
  link.rate = plan.fast;
  link.last = t;
  std::multimap<Clock::time_point, int> pli_at;  // the viewer's key-frame requests in flight
  bool chain_ok = false;                          // the viewer can decode from the last key frame on
  LinkCutRun run;
  uint64_t sec_bytes = 0, sec_decoded = 0, sec_keys = 0, sec_frames = 0, sec_key_bytes = 0;
  auto next_tick = t + 1s;
  uint64_t n = 0;

  for (; t - start < plan.end; t += std::chrono::microseconds(16'667)) {
    if (t - start >= plan.cut_at) link.rate = plan.slow;
    while (!pli_at.empty() && pli_at.begin()->first <= t) {
      shared->request_key();
      pli_at.erase(pli_at.begin());
    }
    const bool still = t - start >= plan.still_at && t - start < plan.still_at + plan.still_for;
    if (!still) {
      auto f = synthetic_screen(plan.width, plan.height, n);
      console_output(f, n++);
      f.captured = t;
      shared->deliver(std::move(f));
    }
    loop.pass();
    while (auto sample = rx.try_recv()) {
      bool key = false;
      for (auto u : media::split_annexb(sample->data)) key = key || media::nal_type(u) == 5;
      sec_bytes += sample->data.size();
      sec_keys += key ? 1 : 0;
      if (key) sec_key_bytes = std::max<uint64_t>(sec_key_bytes, sample->data.size());
      ++sec_frames;
      bool intact = true;
      double worst = 0;
      for (size_t off = 0; off < sample->data.size(); off += plan.packet) {
        double d = 0;
        if (!link.send(t, std::min(plan.packet, sample->data.size() - off), plan, d)) intact = false;
        worst = std::max(worst, d);
      }
      if (key) chain_ok = intact;
      else if (!intact) chain_ok = false;
      if (intact && chain_ok) {
        ++sec_decoded;
        run.decoded_at.push_back(t - start);
      }
      if (!intact) {
        pli_at.emplace(t + std::chrono::milliseconds(static_cast<int64_t>(worst + 2 * plan.base_delay_ms)), 0);
      }
    }
    ++run.frames_in;

    if (t >= next_tick) {
      next_tick += 1s;
      const bool report = link.sent_packets > 0;
      const double loss = report ? static_cast<double>(link.lost_packets) / static_cast<double>(link.sent_packets) : 0;
      std::optional<double> rtt;
      if (link.delivered > 0) rtt = link.delay_sum_ms / static_cast<double>(link.delivered) + plan.base_delay_ms;
      estimate = estimator.update(t, report, loss, rtt);
      quality.step_fps(t, static_cast<double>(sec_frames), true);
      const auto targets = quality.targets(t, estimate, true);
      session::store_targets(*shared, targets);
      run.sent_bits.push_back(static_cast<double>(sec_bytes) * 8);
      run.decoded.push_back(static_cast<double>(sec_decoded));
      run.target.push_back(targets.bitrate);
      run.keys.push_back(static_cast<double>(sec_keys));
      run.lost_packets.push_back(static_cast<double>(link.lost_packets));
      run.key_bytes.push_back(static_cast<double>(sec_key_bytes));
      link.sent_packets = link.lost_packets = link.delivered = 0;
      link.delay_sum_ms = 0;
      sec_bytes = sec_decoded = sec_keys = sec_frames = sec_key_bytes = 0;
    }
  }
  loop.finish();
  return run;
}

}  // namespace tqv_test
