// BGRA -> I420 against libyuv in the same run: the capture's conversion
// against libyuv's ARGBToI420, with libyuv's box scaler in front when the
// frame is scaled. The 1080p rows, same size and scaled to 720p, hot and
// cold, must come to at most 0.85 of libyuv; the other sizes within 1.5.
//
// Each round times a batch of frames on each side, the side that goes first
// alternating from round to round, and the ratio is taken within the round,
// so that load from other processes and the turbo state hit both sides of a
// ratio alike and neither side always profits from the other's warm-up.
#include <libyuv.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <random>
#include <ctime>
#include <vector>

#include "media/convert.hpp"

namespace {

constexpr int kRounds = 41;
constexpr int kBatch = 5;

// The thread's own CPU time: on a loaded machine the wall clock also counts
// the time the thread waited for a core, which lands on whichever side was
// running when it was preempted.
double thread_ms() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

double batch_ms(const std::function<void()>& body) {
  double start = thread_ms();
  for (int i = 0; i < kBatch; ++i) body();
  return (thread_ms() - start) / kBatch;
}

struct Spread {
  double min = 0, median = 0, max = 0;
};

Spread spread(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return {v.front(), v[v.size() / 2], v.back()};
}

struct Rounds {
  std::vector<double> ours, ref, ratio;
};

Rounds measure(const std::function<void()>& ours, const std::function<void()>& ref) {
  ours();  // page in the buffers and the code of both sides
  ref();
  Rounds r;
  for (int round = 0; round < kRounds; ++round) {
    double o = 0, l = 0;
    if (round % 2 == 0) {
      o = batch_ms(ours);
      l = batch_ms(ref);
    } else {
      l = batch_ms(ref);
      o = batch_ms(ours);
    }
    r.ours.push_back(o);
    r.ref.push_back(l);
    r.ratio.push_back(o / l);
  }
  return r;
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

struct Case {
  int sw, sh, tw, th;
  double goal;  // the highest median ratio that passes
};

// hot: one source image, in the cache after the first call, as in a
// micro-benchmark. cold: a different image each call out of a set larger
// than the cache, as the capture's grab buffer is, filled by the X server
// just before. Both sides write into memory already mapped: ours into the
// frame buffers the pump hands back, libyuv into a kept buffer.
bool run_case(const Case& c, bool cold) {
  const int sw = c.sw, sh = c.sh, tw = c.tw, th = c.th;
  const size_t image = size_t(sw) * sh * 4;
  const size_t copies = cold ? std::max<size_t>(2, (192u << 20) / image) : 1;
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
  Rounds r = measure(ours_body, ref_body);
  Spread o = spread(r.ours), l = spread(r.ref), q = spread(r.ratio);
  bool ok = q.median <= c.goal;
  char size[40];
  if (scale)
    std::snprintf(size, sizeof size, "%dx%d -> %dx%d", sw, sh, tw, th);
  else
    std::snprintf(size, sizeof size, "%dx%d", sw, sh);
  std::printf("%-24s %s  ours %6.3f %6.3f %6.3f  libyuv %6.3f %6.3f %6.3f  ratio %.2f %.2f %.2f  %s %.2f\n", size,
              cold ? "cold" : "hot ", o.min, o.median, o.max, l.min, l.median, l.max, q.min, q.median, q.max,
              ok ? "ok, goal <=" : "MISSED, goal <=", c.goal);
  return ok;
}

void print_load(const char* when) {
  double load[3] = {0, 0, 0};
  if (getloadavg(load, 3) < 0) load[0] = load[1] = load[2] = 0;
  std::printf("load average %s: %.2f %.2f %.2f\n", when, load[0], load[1], load[2]);
}

}  // namespace

int main() {
  std::printf(
      "BGRA -> I420: ours against libyuv ARGBToI420 (after ARGBScale kFilterBox when scaled), %d rounds of %d frames "
      "a side,\nthe first side alternating per round, ratio ours/libyuv paired per round; thread CPU ms/frame and "
      "ratio as min median max over the rounds\n",
      kRounds, kBatch);
  print_load("before");
  const Case cases[] = {
      {1920, 1080, 1920, 1080, 0.85},
      {1920, 1080, 1280, 720, 0.85},
      {2560, 1440, 1280, 720, 1.5},
      {1366, 768, 1000, 562, 1.5},
  };
  int missed = 0;
  for (bool cold : {false, true})
    for (const Case& c : cases) missed += run_case(c, cold) ? 0 : 1;
  print_load("after");
  return missed ? 1 : 0;
}
