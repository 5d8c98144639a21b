// The GUI thread's longest stall while a viewer's image reaches this
// computer's clipboard, and per second afterwards while the session's
// watcher looks at the clipboard once a second: a 3840 x 2160 photo-like
// PNG and an 8192 x 8192 flat one, through the session's clipboard steps
// (decode on a worker, the platform's clipboard access, the watcher's
// file list, text and image reads with the fingerprint) over the Qt
// provider, against the earlier provider that decoded and encoded on the
// GUI thread (kept below as the reference), in the same run. Variants
// alternate round by round; the stalls come from a 2 ms timer on the GUI
// thread (its lateness); a run without any image shows this machine's
// floor. Goal: <= 20 ms while the image arrives, <= 5 ms per second
// afterwards. BENCH_CLIP_GAPS=1 lists every stall above 20 ms on stderr
// with its time after the image landed (a stall the watcher's second
// causes falls just after a whole second).
#include <QClipboard>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QMetaObject>
#include <QMimeData>
#include <QThread>
#include <QTimer>

#include <spng.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/qt/qt_clipboard.hpp"
#include "clip/clip_session.hpp"
#include "clip/png.hpp"
#include "platform/clipboard_access.hpp"
#include "support/xvfb.hpp"

namespace {

using tqv_core::platform::ClipboardImage;
using Clock = std::chrono::steady_clock;
template <typename T>
using Result = std::expected<T, std::string>;

constexpr auto kTick = std::chrono::milliseconds(2);
constexpr int kAfterSeconds = 4;
constexpr int kRounds = 3;

// ---- The reference: the provider as it was, codec work on the GUI thread.

Result<ClipboardImage> decode_unbounded(const QByteArray& png) {
  std::unique_ptr<spng_ctx, void (*)(spng_ctx*)> ctx(spng_ctx_new(0), spng_ctx_free);
  spng_set_image_limits(ctx.get(), 16384, 16384);
  spng_set_png_buffer(ctx.get(), png.constData(), static_cast<std::size_t>(png.size()));
  spng_ihdr ihdr{};
  std::size_t size = 0;
  if (spng_get_ihdr(ctx.get(), &ihdr) || spng_decoded_image_size(ctx.get(), SPNG_FMT_RGBA8, &size) ||
      size > (std::size_t{256} << 20))
    return std::unexpected(std::string("png: refused"));
  ClipboardImage out{ihdr.width, ihdr.height, std::vector<std::uint8_t>(size)};
  if (spng_decode_image(ctx.get(), out.bytes.data(), size, SPNG_FMT_RGBA8, SPNG_DECODE_TRNS))
    return std::unexpected(std::string("png: decode"));
  return out;
}

class GuiThreadCodecClipboard final : public tqv_core::platform::ClipboardProvider {
 public:
  Result<std::string> get_text() override {
    return on_gui<std::string>([]() -> Result<std::string> {
      const QMimeData* d = QGuiApplication::clipboard()->mimeData();
      if (!d || !d->hasText()) return std::unexpected(std::string("no text"));
      return d->text().toStdString();
    });
  }
  Result<void> set_text(const std::string& text) override {
    return on_gui<void>([text]() -> Result<void> {
      QGuiApplication::clipboard()->setText(QString::fromStdString(text));
      return {};
    });
  }
  Result<ClipboardImage> get_image() override {
    return on_gui<ClipboardImage>([]() -> Result<ClipboardImage> {
      const QMimeData* d = QGuiApplication::clipboard()->mimeData();
      if (!d || !d->hasFormat("image/png")) return std::unexpected(std::string("no image"));
      return decode_unbounded(d->data("image/png"));
    });
  }
  Result<void> set_image(const ClipboardImage& image) override {
    return on_gui<void>([image]() -> Result<void> {
      auto png = tqv_core::clip::encode_png(image);
      if (!png) return std::unexpected(png.error());
      auto* data = new QMimeData;
      data->setData("image/png", QByteArray(reinterpret_cast<const char*>(png->data()), qsizetype(png->size())));
      QGuiApplication::clipboard()->setMimeData(data);
      return {};
    });
  }
  Result<std::vector<std::filesystem::path>> get_files() override {
    return on_gui<std::vector<std::filesystem::path>>([]() -> Result<std::vector<std::filesystem::path>> {
      const QMimeData* d = QGuiApplication::clipboard()->mimeData();
      if (!d || !d->hasUrls()) return std::unexpected(std::string("no files"));
      return std::vector<std::filesystem::path>{};
    });
  }
  Result<void> set_files(const std::vector<std::filesystem::path>&) override { return {}; }

  // Jobs posted to the GUI thread and not finished yet (a caller that gave
  // up waiting leaves its job queued).
  int pending() const { return pending_.load(); }

 private:
  std::shared_ptr<std::atomic<int>> pending_count_ = std::make_shared<std::atomic<int>>(0);
  std::atomic<int>& pending_ = *pending_count_;

  template <typename T>
  Result<T> on_gui(std::function<Result<T>()> job) {
    struct State {
      std::mutex m;
      std::condition_variable cv;
      std::optional<Result<T>> r;
    };
    auto st = std::make_shared<State>();
    ++pending_;
    QMetaObject::invokeMethod(qApp, [st, job, count = pending_count_] {
      auto r = job();
      --*count;
      std::lock_guard l(st->m);
      st->r.emplace(std::move(r));
      st->cv.notify_all();
    }, Qt::QueuedConnection);
    std::unique_lock l(st->m);
    if (!st->cv.wait_for(l, std::chrono::seconds(3), [&] { return st->r.has_value(); }))
      return std::unexpected(std::string("late"));
    return std::move(*st->r);
  }
};

// ---- The images.

std::vector<std::uint8_t> photo_png() {
  ClipboardImage img{3840, 2160, std::vector<std::uint8_t>(std::size_t{3840} * 2160 * 4)};
  std::uint32_t r = 1;
  for (std::uint32_t y = 0; y < img.height; ++y)
    for (std::uint32_t x = 0; x < img.width; ++x) {
      const std::size_t i = (std::size_t{y} * img.width + x) * 4;
      const int n = static_cast<int>((r = r * 1103515245u + 12345u) >> 27);  // grain
      img.bytes[i] = static_cast<std::uint8_t>(x * 255 / img.width + n);
      img.bytes[i + 1] = static_cast<std::uint8_t>(y * 255 / img.height + n);
      img.bytes[i + 2] = static_cast<std::uint8_t>((x + y) / 30 + n);
      img.bytes[i + 3] = 255;
    }
  return tqv_core::clip::encode_png(img).value();
}

std::vector<std::uint8_t> flat_png() {
  ClipboardImage img{8192, 8192, std::vector<std::uint8_t>(std::size_t{8192} * 8192 * 4)};
  for (std::size_t i = 0; i < img.bytes.size(); i += 4) {
    img.bytes[i] = 40;
    img.bytes[i + 1] = 90;
    img.bytes[i + 2] = 200;
    img.bytes[i + 3] = 255;
  }
  return tqv_core::clip::encode_png(img).value();
}

// ---- The stall meter: the GUI thread's 2 ms timer, and how late it fired.

struct Gap {
  Clock::time_point from, to;
  double late_ms;
};

class Meter {
 public:
  Meter() {
    timer_.setTimerType(Qt::PreciseTimer);
    timer_.setInterval(kTick);
    QObject::connect(&timer_, &QTimer::timeout, [this] {
      const auto now = Clock::now();
      const double late = std::chrono::duration<double, std::milli>(now - last_ - kTick).count();
      if (late > 0.5) {
        std::lock_guard l(mutex_);
        gaps_.push_back({last_, now, late});
      }
      last_ = now;
    });
  }
  void start() {
    {
      std::lock_guard l(mutex_);
      gaps_.clear();
    }
    last_ = Clock::now();
    timer_.start();
  }
  void stop() { timer_.stop(); }
  // The longest lateness of the gaps that overlap [a, b).
  void dump(Clock::time_point origin) {
    std::lock_guard l(mutex_);
    for (const Gap& g : gaps_)
      if (g.late_ms > 20)
        std::fprintf(stderr, "  gap %.1f ms at %+.1f ms\n", g.late_ms,
                     std::chrono::duration<double, std::milli>(g.from - origin).count());
  }
  double longest(Clock::time_point a, Clock::time_point b, bool started_inside = false) {
    std::lock_guard l(mutex_);
    double out = 0;
    for (const Gap& g : gaps_)
      if (g.to > a && g.from < b && (!started_inside || g.from >= a)) out = std::max(out, g.late_ms);
    return out;
  }

 private:
  QTimer timer_;
  Clock::time_point last_;
  std::mutex mutex_;
  std::vector<Gap> gaps_;
};

struct Figures {
  double arriving = 0;  // ms
  double after = 0;     // ms, the longest of the seconds afterwards
  bool landed = false;
};

// One image through one provider: what the session does on its workers,
// while the GUI loop turns here.
Figures run_once(std::shared_ptr<tqv_core::platform::ClipboardProvider> provider, const std::vector<std::uint8_t>& png,
                 bool reference, Meter& meter, const std::function<int()>& pending) {
  tqv_core::platform::ClipboardAccess access(provider);
  access.set_text("before");
  QCoreApplication::processEvents();
  meter.start();
  std::atomic<bool> done{false};
  Clock::time_point t0, t1, end;
  bool landed = false;
  std::thread session([&] {
    t0 = Clock::now();
    // The receiver: decode on a worker, then the clipboard.
    QByteArray bytes(reinterpret_cast<const char*>(png.data()), qsizetype(png.size()));
    auto image = png.empty()  ? Result<ClipboardImage>(std::unexpected(std::string("none")))
                 : reference ? decode_unbounded(bytes)
                             : tqv_core::clip::decode_png(png);
    if (image) {
      access.set_image(image->width, image->height, image->bytes);
      landed = true;
    }
    image = std::unexpected(std::string());
    t1 = Clock::now();
    // The watcher: once a second, files, text, then the image.
    for (int k = 0; k < kAfterSeconds; ++k) {
      std::this_thread::sleep_until(t1 + std::chrono::seconds(k));
      if (!access.files().empty()) continue;
      if (access.text()) continue;
      if (auto img = access.image()) (void)tqv_core::clip::image_fingerprint(img->width, img->height, img->bytes);
    }
    std::this_thread::sleep_until(t1 + std::chrono::seconds(kAfterSeconds));
    end = Clock::now();
    done = true;
  });
  // The loop sleeps between events as a program's does (a loop that spins
  // is a CPU hog the scheduler makes wait).
  while (!done) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
  session.join();
  // Jobs still queued for the GUI thread run (and count here) before the next run.
  const auto drain = Clock::now() + std::chrono::milliseconds(200);
  while (Clock::now() < drain || pending() > 0) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
  meter.stop();
  if (std::getenv("BENCH_CLIP_GAPS")) meter.dump(t1);
  Figures f;
  f.landed = landed;
  f.arriving = meter.longest(t0, t1 + kTick);
  f.after = meter.longest(t1 + kTick, Clock::now(), true);
  return f;
}

struct Spread {
  double min, median, max;
};
Spread spread(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return {v.front(), v[v.size() / 2], v.back()};
}

void print_load(const char* when) {
  double load[3];
  if (getloadavg(load, 3) < 0) load[0] = load[1] = load[2] = 0;
  std::printf("load average %s: %.2f %.2f %.2f (%u cores)\n", when, load[0], load[1], load[2],
              std::thread::hardware_concurrency());
}

}  // namespace

int main(int argc, char** argv) {
  if (!tqv_test::xvfb_available()) {
    std::printf("bench_clipboard_stall: needs Xvfb\n");
    return 0;
  }
  tqv_test::Xvfb xvfb(640, 480);
  if (!xvfb.ok()) {
    std::printf("bench_clipboard_stall: Xvfb did not start\n");
    return 1;
  }
  ::setenv("DISPLAY", xvfb.display().c_str(), 1);
  ::setenv("QT_QPA_PLATFORM", "xcb", 1);
  QGuiApplication app(argc, argv);
  print_load("at start");

  struct Image {
    const char* name;
    std::vector<std::uint8_t> png;
  };
  const Image images[] = {{"3840x2160 photo", photo_png()}, {"8192x8192 flat", flat_png()}};
  for (const auto& im : images) std::printf("%s: PNG of %zu bytes\n", im.name, im.png.size());
  // The floor on this machine: the same steps with no image at all.
  std::vector<double> idle_arriving, idle_after;

  auto now_provider = farlin_remote_lib::qt::make_qt_clipboard();
  auto then_provider = std::make_shared<GuiThreadCodecClipboard>();
  Meter meter;
  // [image][variant: 0 before, 1 after] -> per round
  std::vector<double> arriving[2][2], after[2][2];
  bool landed[2][2] = {};
  for (int round = 0; round < kRounds; ++round) {
    {
      const Figures f = run_once(now_provider, {}, false, meter, [] { return 0; });
      idle_arriving.push_back(f.arriving);
      idle_after.push_back(f.after);
      std::printf("round %d  %-16s %-6s  arriving %8.1f ms  afterwards %8.1f ms\n", round + 1, "no image", "", f.arriving,
                  f.after);
    }
    for (int i = 0; i < 2; ++i) {
      for (int step = 0; step < 2; ++step) {
        const int variant = (round + step) % 2;
        const Figures f = variant == 0
                              ? run_once(then_provider, images[i].png, true, meter, [&] { return then_provider->pending(); })
                              : run_once(now_provider, images[i].png, false, meter, [] { return 0; });
        arriving[i][variant].push_back(f.arriving);
        after[i][variant].push_back(f.after);
        landed[i][variant] = f.landed;
        std::printf("round %d  %-16s %-6s  arriving %8.1f ms  afterwards %8.1f ms%s\n", round + 1, images[i].name,
                    variant == 0 ? "before" : "after", f.arriving, f.after, f.landed ? "" : "  (refused, not on the clipboard)");
        std::fflush(stdout);
      }
    }
  }
  std::printf("\nlongest GUI-thread stall, ms, min / median / max of %d rounds; goal after: arriving <= 20, afterwards <= 5\n",
              kRounds);
  {
    const Spread a = spread(idle_arriving);
    const Spread b = spread(idle_after);
    std::printf("%-16s %-6s arriving %7.1f / %7.1f / %7.1f   afterwards per second %7.1f / %7.1f / %7.1f  (the floor)\n",
                "no image", "", a.min, a.median, a.max, b.min, b.median, b.max);
  }
  for (int i = 0; i < 2; ++i) {
    for (int v = 0; v < 2; ++v) {
      const Spread a = spread(arriving[i][v]);
      const Spread b = spread(after[i][v]);
      std::printf("%-16s %-6s arriving %7.1f / %7.1f / %7.1f   afterwards per second %7.1f / %7.1f / %7.1f%s\n",
                  images[i].name, v == 0 ? "before" : "after", a.min, a.median, a.max, b.min, b.median, b.max,
                  landed[i][v] ? "" : "  (refused)");
    }
    std::vector<double> ra, rb;
    for (int r = 0; r < kRounds; ++r) {
      ra.push_back(arriving[i][1][r] / std::max(arriving[i][0][r], 0.1));
      rb.push_back(after[i][1][r] / std::max(after[i][0][r], 0.1));
    }
    const Spread a = spread(ra);
    const Spread b = spread(rb);
    std::printf("%-16s after/before per round: arriving %.3f / %.3f / %.3f   afterwards %.3f / %.3f / %.3f\n",
                images[i].name, a.min, a.median, a.max, b.min, b.median, b.max);
  }
  print_load("at end");
  return 0;
}
