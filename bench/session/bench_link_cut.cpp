// A session's stream when its link is cut from 6 to 1 Mbit/s: the pump with
// the software encoder on screen-like 960x540 content, the session's
// estimator and quality state once a second, and between them a simulated
// link like a token-bucket shaper (queue of 150 ms, tail drops). The viewer
// reports loss and delay once a second and asks for a key frame after every
// frame it lost a packet of. Virtual time; only the encoding is real work.
//
// Figures: seconds after the cut until the sent bitrate stays below the
// link, the viewer's decodable frames per second before and during the cut,
// the longest time the viewer goes without a new decodable frame (its
// picture stands still or is broken meanwhile), before and after the cut,
// the key frames forced per second during the cut, and the sent bitrate over
// any 5 s window against the target once the target held 5 s.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <map>
#include <optional>
#include <vector>

#include "media/h264_parse.hpp"
#include "media/pump_loop.hpp"
#include "session/quality.hpp"
#include "synthetic_screen.hpp"

using namespace tqv_core;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

constexpr uint32_t kW = 960, kH = 540;
constexpr double kFastLink = 6'000'000, kCutLink = 1'000'000;
constexpr auto kCutAt = 15s, kEnd = 75s;
constexpr auto kQueueLimit = 150ms;
constexpr double kBurst = 16 * 1024;  // the shaper's bucket
constexpr size_t kPacket = 1200;
constexpr double kBaseDelayMs = 2;

struct Link {
  double rate = kFastLink;  // bit/s
  double queued = 0;        // bytes waiting
  Clock::time_point last;
  // This second's figures.
  uint64_t sent_packets = 0, lost_packets = 0;
  double delay_sum_ms = 0;
  uint64_t delivered = 0;

  void drain(Clock::time_point now) {
    queued = std::max(0.0, queued - rate / 8 * std::chrono::duration<double>(now - last).count());
    last = now;
  }
  // True when the packet got through; its delay in ms.
  bool send(Clock::time_point now, size_t bytes, double& delay_ms) {
    drain(now);
    ++sent_packets;
    const double limit = rate / 8 * std::chrono::duration<double>(kQueueLimit).count() + kBurst;
    if (queued + static_cast<double>(bytes) > limit) {
      ++lost_packets;
      return false;
    }
    queued += static_cast<double>(bytes);
    delay_ms = kBaseDelayMs + queued * 8 / rate * 1000;
    delay_sum_ms += delay_ms;
    ++delivered;
    return true;
  }
};

// A console printing new text every frame in the lower left of the screen:
// what keeps an encoder busy on a desktop.
void console_output(media::I420Frame& f, uint64_t n) {
  const uint64_t x0 = 8, y0 = kH / 2, w = kW / 2, h = kH / 3;
  for (uint64_t r = 0; r < h; ++r) {
    for (uint64_t c = 0; c < w; ++c) {
      const uint64_t line = r / 14, row_in = r % 14, glyph = c / 8, col_in = c % 8;
      uint8_t value = 20;
      if (row_in >= 2 && row_in < 12 && col_in < 6) {
        uint32_t v = static_cast<uint32_t>((line + n) * 131 + glyph * 31 + n * 17);
        v ^= v >> 13;
        v *= 0x5bd1e995u;
        v ^= v >> 15;
        if ((v >> ((row_in - 2) * 2 + col_in % 3)) & 1u) value = 200;
      }
      f.data[(y0 + r) * kW + x0 + c] = value;
    }
  }
}

}  // namespace

int main() {
  Clock::time_point t = Clock::time_point{} + 1000s;
  const auto start = t;
  auto shared = std::make_shared<media::PumpShared>(kW);
  auto [tx, rx] = media::make_sample_channel(10'000);
  media::PumpLoop loop(shared, std::move(tx), media::H264Profile::ConstrainedBaseline, media::default_pump_encoders(),
                       [&] { return t; }, false);

  session::BitrateEstimator estimator(kW, kH);
  session::QualityState quality(kW, kH, 3840, 2160);
  auto estimate = estimator.update(t, false, 0, std::nullopt);
  auto targets = quality.targets(t, estimate, false);
  session::store_targets(*shared, targets);

  Link link;
  link.last = t;
  std::multimap<Clock::time_point, int> pli_at;  // the viewer's key-frame requests in flight
  bool chain_ok = false;                          // the viewer can decode from the last key frame on
  std::vector<double> sent_bits_per_s, decoded_per_s, target_per_s, keys_per_s;
  uint64_t sec_bytes = 0, sec_decoded = 0, sec_keys = 0, frames_in = 0, sec_frames = 0;
  auto next_tick = t + 1s;
  uint64_t n = 0;
  std::optional<Clock::time_point> last_decoded;
  Clock::duration longest_before{}, longest_during{};

  for (; t - start < kEnd; t += std::chrono::microseconds(16'667)) {
    if (t - start >= kCutAt) link.rate = kCutLink;
    while (!pli_at.empty() && pli_at.begin()->first <= t) {
      shared->request_key();
      pli_at.erase(pli_at.begin());
    }
    auto f = tqv_test::synthetic_screen(kW, kH, n);
    console_output(f, n++);
    f.captured = t;
    shared->deliver(std::move(f));
    loop.pass();
    while (auto sample = rx.try_recv()) {
      bool key = false;
      for (auto u : media::split_annexb(sample->data)) key = key || media::nal_type(u) == 5;
      sec_bytes += sample->data.size();
      sec_keys += key ? 1 : 0;
      ++sec_frames;
      bool intact = true;
      double worst = 0;
      for (size_t off = 0; off < sample->data.size(); off += kPacket) {
        double d = 0;
        if (!link.send(t, std::min(kPacket, sample->data.size() - off), d)) intact = false;
        worst = std::max(worst, d);
      }
      if (key) chain_ok = intact;
      else if (!intact) chain_ok = false;
      if (intact && chain_ok) {
        ++sec_decoded;
        if (last_decoded) {
          auto& longest = t - start < kCutAt ? longest_before : longest_during;
          longest = std::max(longest, t - *last_decoded);
        }
        last_decoded = t;
      }
      if (!intact) pli_at.emplace(t + std::chrono::milliseconds(static_cast<int64_t>(worst + 2 * kBaseDelayMs)), 0);
    }
    ++frames_in;

    if (t >= next_tick) {
      next_tick += 1s;
      const bool report = link.sent_packets > 0;
      const double loss = report ? static_cast<double>(link.lost_packets) / link.sent_packets : 0;
      std::optional<double> rtt;
      if (link.delivered > 0) rtt = link.delay_sum_ms / link.delivered + kBaseDelayMs;
      estimate = estimator.update(t, report, loss, rtt);
      quality.step_fps(t, static_cast<double>(sec_frames), true);
      targets = quality.targets(t, estimate, true);
      session::store_targets(*shared, targets);
      sent_bits_per_s.push_back(static_cast<double>(sec_bytes) * 8);
      decoded_per_s.push_back(static_cast<double>(sec_decoded));
      target_per_s.push_back(targets.bitrate);
      keys_per_s.push_back(static_cast<double>(sec_keys));
      link.sent_packets = link.lost_packets = link.delivered = 0;
      link.delay_sum_ms = 0;
      sec_bytes = sec_decoded = sec_keys = sec_frames = 0;
    }
  }
  loop.finish();
  // A viewer that decodes nothing more until the end waits all that time.
  if (last_decoded && t - start >= kCutAt) longest_during = std::max(longest_during, t - std::max(*last_decoded, start + kCutAt));
  if (!last_decoded) longest_during = t - start;

  const size_t cut = static_cast<size_t>(std::chrono::duration_cast<std::chrono::seconds>(kCutAt).count());
  size_t last_above = cut;
  for (size_t i = cut; i < sent_bits_per_s.size(); ++i) {
    if (sent_bits_per_s[i] > kCutLink) last_above = i + 1;
  }
  const auto mean = [](const std::vector<double>& v, size_t from, size_t to) {
    double s = 0;
    for (size_t i = from; i < to; ++i) s += v[i];
    return to > from ? s / static_cast<double>(to - from) : 0.0;
  };
  // Sent over 5 s windows whose target held for the 5 s before and during.
  double worst_ratio = 0;
  for (size_t i = 10; i + 5 <= sent_bits_per_s.size(); ++i) {
    bool held = true;
    for (size_t j = i - 5; j < i + 5; ++j) held = held && target_per_s[j] == target_per_s[i];
    if (!held) continue;
    worst_ratio = std::max(worst_ratio, mean(sent_bits_per_s, i, i + 5) / target_per_s[i]);
  }
  const size_t end = sent_bits_per_s.size();
  if (std::getenv("TQV_BENCH_VERBOSE")) {
    for (size_t i = 0; i < end; ++i) {
      std::printf("  %3zu s: sent %7.0f target %7.0f decoded %3.0f keys %2.0f\n", i + 1, sent_bits_per_s[i] / 1000,
                  target_per_s[i] / 1000, decoded_per_s[i], keys_per_s[i]);
    }
  }
  std::printf("link cut %.0f -> %.0f kbit/s at %zu s, 960x540 software encoder, %llu frames captured\n",
              kFastLink / 1000, kCutLink / 1000, cut, static_cast<unsigned long long>(frames_in));
  std::printf("  sent bitrate below the link after     %zu s (target: within 20 s)\n", last_above - cut);
  std::printf("  decoded frames per second             before %.1f, during the cut %.1f\n",
              mean(decoded_per_s, 5, cut), mean(decoded_per_s, cut + 20, end));
  const auto ms = [](Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); };
  std::printf("  longest gap between decoded frames    before %.0f ms, after the cut %.0f ms\n", ms(longest_before),
              ms(longest_during));
  std::printf("  key frames forced per second          %.2f during the cut (target: at most 3.4)\n",
              mean(keys_per_s, cut, end));
  std::printf("  sent / target over 5 s, target held   %.2f at most (target: at most 1.25)\n", worst_ratio);
  std::printf("  target at the end                     %.0f kbit/s\n", target_per_s.back() / 1000);
  return 0;
}
