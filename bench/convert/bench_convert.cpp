// BGRA -> I420 against libyuv in the same run: the capture's conversion must
// stay within 1.5x of libyuv's ARGBToI420 (with libyuv's box scaler in front
// when the frame is scaled).
#include <libyuv.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <random>
#include <cstdlib>
#include <vector>

#include "media/convert.hpp"

namespace {

// Best of several short rounds, the two sides interleaved, so that load from
// other processes on the machine hits both alike.
struct Timing {
  double ours = 1e9, ref = 1e9;
};

double round_ms(const std::function<void()>& body) {
  using clock = std::chrono::steady_clock;
  const int n = 10;
  auto start = clock::now();
  for (int i = 0; i < n; ++i) body();
  return std::chrono::duration<double, std::milli>(clock::now() - start).count() / n;
}

Timing measure(const std::function<void()>& ours, const std::function<void()>& ref) {
  ours();  // warm caches and page in the buffers
  ref();
  Timing t;
  for (int round = 0; round < 30; ++round) {
    t.ours = std::min(t.ours, round_ms(ours));
    t.ref = std::min(t.ref, round_ms(ref));
  }
  return t;
}

std::vector<uint8_t> desktop_like(int w, int h) {
  // Mostly flat areas with some noise, like a desktop with windows and text.
  std::mt19937 rng(42);
  std::vector<uint8_t> px(size_t(w) * h * 4);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      uint8_t* p = &px[(size_t(y) * w + x) * 4];
      bool text = (rng() & 15) == 0;
      p[0] = text ? uint8_t(rng()) : uint8_t(x * 255 / w);
      p[1] = text ? uint8_t(rng()) : uint8_t(y * 255 / h);
      p[2] = text ? uint8_t(rng()) : 200;
      p[3] = 255;
    }
  return px;
}

// hot: one source image, in the cache after the first round, as in a
// micro-benchmark. cold: a different image each call out of a set larger
// than the cache, as the capture's grab buffer is, filled by the X server
// just before. Both sides write into memory already mapped: ours into the
// frame buffers the pump hands back, libyuv into a kept buffer.
int run_case(const char* name, int sw, int sh, int tw, int th, bool cold) {
  const size_t image = size_t(sw) * sh * 4;
  const size_t copies = cold ? std::max<size_t>(2, (128u << 20) / image) : 1;
  std::vector<std::vector<uint8_t>> srcs;
  srcs.push_back(desktop_like(sw, sh));
  for (size_t i = 1; i < copies; ++i) srcs.push_back(srcs[0]);
  size_t next = 0;
  auto source = [&]() -> const std::vector<uint8_t>& { return srcs[next++ % srcs.size()]; };
  auto ours_body = [&] {
    auto f = tqv_core::media::bgra_to_i420(source(), uint64_t(sw) * 4, sw, sh, tw, th);
    asm volatile("" ::"r"(f.data.data()) : "memory");
    tqv_core::media::recycle_frame_buffer(std::move(f.data));
  };

  std::vector<uint8_t> scaled(size_t(tw) * th * 4);
  std::vector<uint8_t> yuv(size_t(tw) * th * 3 / 2);
  bool scale = sw != tw || sh != th;
  auto ref_body = [&] {
    const std::vector<uint8_t>& src = source();
    uint8_t* oy = yuv.data();
    uint8_t* ou = oy + size_t(tw) * th;
    uint8_t* ov = ou + size_t(tw / 2) * (th / 2);
    if (scale) {
      libyuv::ARGBScale(src.data(), sw * 4, sw, sh, scaled.data(), tw * 4, tw, th, libyuv::kFilterBox);
      libyuv::ARGBToI420(scaled.data(), tw * 4, oy, tw, ou, tw / 2, ov, tw / 2, tw, th);
    } else {
      libyuv::ARGBToI420(src.data(), sw * 4, oy, tw, ou, tw / 2, ov, tw / 2, tw, th);
    }
    asm volatile("" ::"r"(yuv.data()) : "memory");
  };
  Timing t = measure(ours_body, ref_body);
  double ours = t.ours, ref = t.ref;
  double ratio = ours / ref;
  std::printf("%-40s %s ours %7.3f ms/frame  libyuv %7.3f ms/frame  ratio %.2f %s\n", name, cold ? "cold" : "hot ", ours,
              ref, ratio, ratio <= 1.5 ? "(ok, target <= 1.5)" : "(SLOWER than target 1.5)");
  return ratio <= 1.5 ? 0 : 1;
}

}  // namespace

int main() {
  int slow = 0;
  double load[3] = {0, 0, 0};
  if (getloadavg(load, 3) < 0) load[0] = 0;
  std::printf("BGRA -> I420, best of 30 rounds of 10, the two sides interleaved; load average %.2f\n", load[0]);
  for (bool cold : {false, true}) {
    slow += run_case("bgra_to_i420 1920x1080", 1920, 1080, 1920, 1080, cold);
    slow += run_case("bgra_to_i420 2560x1440 -> 1280x720", 2560, 1440, 1280, 720, cold);
    slow += run_case("bgra_to_i420 1366x768 -> 1000x562", 1366, 768, 1000, 562, cold);
  }
  return slow ? 1 : 0;
}
