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
#include <optional>
#include <vector>

#include "link_cut_sim.hpp"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

int main() {
  const tqv_test::LinkCutPlan plan;
  const tqv_test::LinkCutRun run = tqv_test::simulate_link_cut(plan);
  const auto& sent_bits_per_s = run.sent_bits;
  const auto& decoded_per_s = run.decoded;
  const auto& target_per_s = run.target;
  const auto& keys_per_s = run.keys;
  const double kCutLink = plan.slow, kFastLink = plan.fast;
  const auto kCutAt = plan.cut_at;
  const uint64_t frames_in = run.frames_in;
  // The longest wait for a new decodable frame before and after the cut; a
  // viewer that decodes nothing more until the end waits all that time.
  Clock::duration longest_before{}, longest_during{};
  std::optional<Clock::duration> last;
  for (auto at : run.decoded_at) {
    if (last) {
      auto& longest = at < kCutAt ? longest_before : longest_during;
      longest = std::max(longest, Clock::duration(at - *last));
    }
    last = at;
  }
  if (!last) {
    longest_during = plan.end;
  } else {
    longest_during = std::max(longest_during, Clock::duration(plan.end - std::max(*last, Clock::duration(kCutAt))));
  }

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
  std::printf("  largest key frame during the cut       %.0f KB\n",
              *std::max_element(run.key_bytes.begin() + static_cast<std::ptrdiff_t>(cut), run.key_bytes.end()) / 1000);
  std::printf("  target at the end                     %.0f kbit/s\n", target_per_s.back() / 1000);
  return 0;
}
