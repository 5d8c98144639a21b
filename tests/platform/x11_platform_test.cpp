// The X11 platform against a private Xvfb server: displays, capture with
// its fallbacks, the pointer and the capture thread's end.
#include "platform/x11/x11_platform.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <mutex>
#include <thread>

#include <sys/sysinfo.h>
#include <sys/utsname.h>
#include <unistd.h>

#include "support/log_capture.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "support/xvfb.hpp"

// Last: Xlib defines macros (None, Bool) that clash with other headers.
#include <X11/Xlib.h>

namespace {

using namespace tqv_core::platform;
using tqv_core::platform::x11::X11Platform;
using tqv_core::platform::x11::X11PlatformOptions;
using namespace std::chrono_literals;
using tqv_core::media::I420Frame;

// Frames as the capture thread delivers them. The callback shares the
// state, since the thread may still deliver one frame after its handle went.
struct Sink {
  struct State {
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<I420Frame> frames;
  };
  std::shared_ptr<State> st = std::make_shared<State>();

  FrameCallback callback() {
    return [st = st](I420Frame f) {
      {
        std::lock_guard lock(st->mutex);
        st->frames.push_back(std::move(f));
      }
      st->cv.notify_all();
    };
  }
  bool wait_for(size_t n, std::chrono::milliseconds timeout = 10s) {
    std::unique_lock lock(st->mutex);
    return st->cv.wait_for(lock, timeout, [&] { return st->frames.size() >= n; });
  }
  size_t count() {
    std::lock_guard lock(st->mutex);
    return st->frames.size();
  }
  I420Frame last() {
    std::lock_guard lock(st->mutex);
    return st->frames.back();
  }
};

int capture_threads() {
  int n = 0;
  DIR* dir = opendir("/proc/self/task");
  if (!dir) return -1;
  while (dirent* e = readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
    std::string name;
    std::getline(comm, name);
    n += name == "tqv-dxgi";
  }
  closedir(dir);
  return n;
}

bool wait_no_capture_threads(std::chrono::milliseconds timeout = 10s) {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (capture_threads() > 0) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

class X11Test : public testing::Test {
 protected:
  void SetUp() override {
    if (!tqv_test::xvfb_available()) GTEST_SKIP() << "Xvfb is not installed";
    xvfb_ = std::make_unique<tqv_test::Xvfb>(1920, 1080, 24);
    ASSERT_TRUE(xvfb_->ok());
    ASSERT_TRUE(wait_no_capture_threads());
  }
  void TearDown() override {
    // Capture threads hold connections to this server; they must be gone first.
    EXPECT_TRUE(wait_no_capture_threads());
  }

  std::string display() const { return xvfb_->display(); }

  void paint_root(unsigned long pixel) {
    Display* d = XOpenDisplay(display().c_str());
    ASSERT_TRUE(d);
    XSetWindowBackground(d, DefaultRootWindow(d), pixel);
    XClearWindow(d, DefaultRootWindow(d));
    XSync(d, False);
    XCloseDisplay(d);
  }

  void shell(const std::string& cmd) {
    std::string full = "DISPLAY=" + display() + " " + cmd + " >/dev/null 2>&1";
    ASSERT_EQ(std::system(full.c_str()), 0) << cmd;
  }

  X11PlatformOptions options() {
    X11PlatformOptions o;
    o.display_name = display();
    o.use_default_restore_file = false;
    return o;
  }

  std::unique_ptr<tqv_test::Xvfb> xvfb_;
};

// Share of Y samples equal to the value, and whether all chroma is (u, v).
double y_share(const I420Frame& f, uint8_t y) {
  size_t n = 0;
  for (size_t i = 0; i < f.y_size(); ++i) n += f.data[i] == y;
  return double(n) / double(f.y_size());
}

TEST_F(X11Test, RedScreenGivesRedFramesAtTheMaximumWidthAndStillScreenNoMore) {
  paint_root(0xFF0000);
  X11Platform platform(options());
  Sink sink;
  auto handle = platform.start_capture(0, 60, 1280, sink.callback());
  ASSERT_TRUE(handle) << handle.error();
  ASSERT_TRUE(sink.wait_for(1));
  I420Frame f = sink.last();
  EXPECT_EQ(f.width, 1280u);
  EXPECT_EQ(f.height, 720u);
  ASSERT_EQ(f.data.size(), 1280u * 720 * 3 / 2);
  EXPECT_GT(y_share(f, 63), 0.99);  // everything but the pointer
  EXPECT_EQ(f.data[0], 63);
  EXPECT_EQ(f.u()[0], 102);
  EXPECT_EQ(f.v()[0], 240);

  // A still screen: no further frames and no further screen copies.
  auto grabs = x11::x_duplication_grabs();
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(sink.count(), 1u);
  EXPECT_EQ(x11::x_duplication_grabs(), grabs);
  EXPECT_EQ((*handle)->error(), std::nullopt);

  // A change is seen through the damage reports.
  size_t before = sink.count();
  paint_root(0xFFFFFF);
  ASSERT_TRUE(sink.wait_for(before + 1));
  EXPECT_EQ(sink.last().data[0], 235);
}

// A window that repaints a small part of the screen: the capture reads only
// that part, and a repaint that leaves the pixels as they were gives no
// frame (each frame costs a conversion and an encode downstream).
TEST_F(X11Test, SmallRepaintsCostASmallCopyAndUnchangedOnesNoFrame) {
  paint_root(0xFF0000);
  Display* d = XOpenDisplay(display().c_str());
  ASSERT_TRUE(d);
  GC gc = XCreateGC(d, DefaultRootWindow(d), 0, nullptr);
  auto fill = [&](unsigned long pixel) {
    XSetForeground(d, gc, pixel);
    XFillRectangle(d, DefaultRootWindow(d), gc, 96, 96, 16, 16);
    XSync(d, False);
  };
  X11Platform platform(options());
  Sink sink;
  auto handle = platform.start_capture(0, 60, 1920, sink.callback());
  ASSERT_TRUE(handle) << handle.error();
  ASSERT_TRUE(sink.wait_for(1));
  std::this_thread::sleep_for(300ms);

  struct Row {
    const char* name;
    std::vector<unsigned long> paints;  // one every 40 ms
    size_t min_frames, max_frames;
    uint8_t y_after;  // luma at the square's middle in the last frame
  };
  const Row rows[] = {
      {"the same red drawn again", std::vector<unsigned long>(20, 0xFF0000), 0, 0, 63},
      {"white and red by turns", {0xFFFFFF, 0xFF0000, 0xFFFFFF, 0xFF0000, 0xFFFFFF, 0xFF0000, 0xFFFFFF, 0xFF0000,
                                  0xFFFFFF},
       5, 9, 235},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const size_t frames = sink.count();
    const uint64_t grabs = x11::x_duplication_grabs(), pixels = x11::x_duplication_grabbed_pixels();
    for (unsigned long p : row.paints) {
      fill(p);
      std::this_thread::sleep_for(40ms);
    }
    std::this_thread::sleep_for(200ms);
    const size_t got = sink.count() - frames;
    EXPECT_GE(got, row.min_frames);
    EXPECT_LE(got, row.max_frames);
    const uint64_t copies = x11::x_duplication_grabs() - grabs;
    EXPECT_GE(copies, 1u);
    // Each copy holds the square, not the screen.
    EXPECT_LE(x11::x_duplication_grabbed_pixels() - pixels, copies * 16 * 16) << copies << " copies";
    const I420Frame last = sink.last();
    EXPECT_EQ(last.y()[104 * last.width + 104], row.y_after);
    EXPECT_EQ(last.y()[300 * last.width + 300], 63);  // the rest stays red
  }
  XFreeGC(d, gc);
  XCloseDisplay(d);
}

// Voluntary context switches of the capture thread so far (its wake-ups).
long capture_wakeups() {
  long n = -1;
  DIR* dir = opendir("/proc/self/task");
  if (!dir) return n;
  while (dirent* e = readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    const std::string base = std::string("/proc/self/task/") + e->d_name;
    std::ifstream comm(base + "/comm");
    std::string name;
    std::getline(comm, name);
    if (name != "tqv-dxgi") continue;
    std::ifstream status(base + "/status");
    for (std::string line; std::getline(status, line);)
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0) n = std::stol(line.substr(24));
  }
  closedir(dir);
  return n;
}

// Nothing moves: the capture thread wakes a few times a second, not once a
// frame; the pointer's first motion after its rest still gives a frame.
TEST_F(X11Test, AStillScreenWakesTheCaptureAFewTimesASecond) {
  paint_root(0xFF0000);
  X11Platform platform(options());
  Sink sink;
  auto handle = platform.start_capture(0, 60, 1920, sink.callback());
  ASSERT_TRUE(handle) << handle.error();
  ASSERT_TRUE(sink.wait_for(1));
  std::this_thread::sleep_for(1500ms);  // the pointer has rested for a while
  const long w0 = capture_wakeups();
  std::this_thread::sleep_for(2000ms);
  const long wakeups = capture_wakeups() - w0;
  // A wait and a pointer query every 100 ms (four switches at most); a
  // frame's worth of them would be several hundred.
  EXPECT_LE(wakeups, 80) << "wake-ups in 2 s at 60 frames a second";
  const size_t frames = sink.count();
  shell("xdotool mousemove 500 400");
  ASSERT_TRUE(sink.wait_for(frames + 1, 2s)) << "no frame after the pointer moved";
}

TEST_F(X11Test, MovingThePointerGivesAFrameWithThePointerDrawn) {
  paint_root(0xFF0000);
  shell("xdotool mousemove 1800 1000");
  X11Platform platform(options());
  Sink sink;
  auto handle = platform.start_capture(0, 60, 1920, sink.callback());
  ASSERT_TRUE(handle);
  ASSERT_TRUE(sink.wait_for(1));
  size_t before = sink.count();
  shell("xdotool mousemove 300 200");
  ASSERT_TRUE(sink.wait_for(before + 1));
  I420Frame f = sink.last();
  // Around the new position some pixels are no longer plain red.
  int differing = 0;
  for (int y = 180; y < 240; ++y)
    for (int x = 280; x < 340; ++x) differing += f.data[y * f.width + x] != 63;
  EXPECT_GT(differing, 10);
  EXPECT_EQ(f.data[100 * f.width + 1000], 63);
}

TEST_F(X11Test, ThreeFailedOpeningsGiveGdiFrames) {
  paint_root(0xFF0000);
  tqv_test::LogCapture logs;
  auto o = options();
  auto failures = std::make_shared<std::atomic<int>>(0);
  o.duplication_fault = [failures](const DisplayInfo&) -> std::optional<std::string> {
    if (failures->fetch_add(1) < 3) return "Unspecified error (0x80004005)";
    return std::nullopt;
  };
  X11Platform platform(o);
  Sink sink;
  auto handle = platform.start_capture(0, 30, 1280, sink.callback());
  ASSERT_TRUE(handle);
  ASSERT_TRUE(sink.wait_for(1));
  EXPECT_EQ(logs.count(tqv_core::log::Level::Warn, "DXGI: otwarcie duplikacji screen: Unspecified error (0x80004005)"), 3u);
  EXPECT_EQ(logs.count(tqv_core::log::Level::Info, "przechwytywanie przez GDI (screen)"), 1u);
  I420Frame f = sink.last();
  EXPECT_EQ(f.width, 1280u);
  EXPECT_EQ(f.height, 720u);
  EXPECT_GT(y_share(f, 63), 0.99);
  EXPECT_EQ(f.v()[0], 240);
  // An unchanged GDI picture is sent again about once a second.
  ASSERT_TRUE(sink.wait_for(2, 10s));
  EXPECT_EQ(failures->load(), 3);
}

TEST_F(X11Test, DroppingTheHandleEndsTheCaptureThread) {
  X11Platform platform(options());
  for (uint32_t fps : {60u, 5u}) {
    Sink sink;
    auto handle = platform.start_capture(0, fps, 640, sink.callback());
    ASSERT_TRUE(handle);
    ASSERT_TRUE(sink.wait_for(1));
    for (int i = 0; i < 1000 && capture_threads() == 0; ++i) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(capture_threads(), 1);
    handle->reset();
    EXPECT_TRUE(wait_no_capture_threads());
  }
}

TEST_F(X11Test, TwoMonitorsOriginFirstAndTheAllDisplaysEntry) {
  paint_root(0x00FF00);
  // Listed by the server in this order: RIGHT, then LEFT (which takes over
  // the output's own monitor).
  shell("xrandr --setmonitor RIGHT 960/254x1080/286+960+0 none");
  shell("xrandr --setmonitor LEFT 960/254x1080/286+0+0 screen");
  X11Platform platform(options());
  auto list = platform.displays();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0], (ScreenInfo{0, 960, 1080, "Display 1"}));
  EXPECT_EQ(list[1], (ScreenInfo{1, 960, 1080, "Display 2"}));
  EXPECT_EQ(platform.display_by_index(0)->device_name, "LEFT");
  EXPECT_EQ(platform.display_by_index(1)->device_name, "RIGHT");
  EXPECT_EQ(platform.display_by_index(9)->device_name, "LEFT");
  EXPECT_EQ(platform.all_displays(), (ScreenInfo{kAllDisplays, 1920, 1080, "All displays"}));
  EXPECT_EQ(*platform.display_by_index(kAllDisplays), (DisplayInfo{"*", 0, 0, 1920, 1080}));

  Sink right;
  auto handle = platform.start_capture(1, 60, 4096, right.callback());
  ASSERT_TRUE(handle);
  ASSERT_TRUE(right.wait_for(1));
  EXPECT_EQ(right.last().width, 960u);
  EXPECT_EQ(right.last().height, 1080u);
  handle->reset();

  tqv_test::LogCapture logs;
  Sink all;
  auto whole = platform.start_capture(kAllDisplays, 30, 1280, all.callback());
  ASSERT_TRUE(whole);
  ASSERT_TRUE(all.wait_for(1));
  EXPECT_EQ(all.last().width, 1280u);
  EXPECT_EQ(all.last().height, 720u);
  EXPECT_EQ(logs.count("przechwytywanie przez GDI (*)"), 1u);
}

TEST_F(X11Test, OneDisplayHasNoAllDisplaysEntryAndItsModes) {
  tqv_test::TempDir dir;
  auto o = options();
  o.display_restore_file = dir.path() / "display-restore.json";
  X11Platform platform(o);
  EXPECT_EQ(platform.displays(), (std::vector<ScreenInfo>{{0, 1920, 1080, "Display 1"}}));
  EXPECT_EQ(platform.all_displays(), std::nullopt);
  EXPECT_EQ(platform.display_by_index(kAllDisplays)->device_name, "*");
  EXPECT_EQ(platform.display_modes(0), (std::vector<DisplayMode>{{1920, 1080}}));
  EXPECT_TRUE(platform.display_modes(kAllDisplays).empty());
  // Xvfb offers no other mode: the change is refused and withdrawn.
  EXPECT_EQ(platform.set_display_mode(0, 1280, 720), std::unexpected(std::string("ChangeDisplaySettingsEx: -2")));
  EXPECT_FALSE(std::filesystem::exists(*o.display_restore_file));
  EXPECT_EQ(platform.set_display_mode(kAllDisplays, 1280, 720), std::unexpected(std::string("brak monitora")));
  EXPECT_TRUE(platform.missing_permissions().empty());
  EXPECT_FALSE(platform.cad_supported());
  EXPECT_EQ(platform.unsupported_action(), std::unexpected(std::string("unsupported")));
}

// The start line names the display the platform opened, given or taken
// from DISPLAY.
TEST_F(X11Test, TheStartLineNamesTheDisplay) {
  for (bool from_env : {false, true}) {
    tqv_test::ScopedEnv env;
    env.set("DISPLAY", display());
    auto o = options();
    if (from_env) o.display_name.clear();
    tqv_test::LogCapture logs;
    { X11Platform platform(o); }
    EXPECT_EQ(logs.count(tqv_core::log::Level::Info, "X11: ekran " + display() + ", monitorow: 1"), 1u)
        << (from_env ? "from DISPLAY" : "given");
  }
}

TEST(X11NoServer, NoDisplayGivesNoDisplays) {
  X11PlatformOptions o;
  o.display_name = ":9999";
  o.use_default_restore_file = false;
  X11Platform platform(o);
  EXPECT_TRUE(platform.displays().empty());
  EXPECT_EQ(platform.start_capture(0, 60, 1280, [](I420Frame) {}).error(), "no display");
  EXPECT_TRUE(platform.display_modes(0).empty());
}

// The report needs no X server; it describes the machine itself.
TEST(X11NoServer, DiagnosticsDescribeThisMachine) {
  X11PlatformOptions o;
  o.display_name = ":9999";
  o.use_default_restore_file = false;
  X11Platform platform(o);
  const auto report = platform.diagnostics();
  struct utsname u {};
  ASSERT_EQ(uname(&u), 0);
  char host[256] = {};
  ASSERT_EQ(gethostname(host, sizeof host - 1), 0);
  struct sysinfo si {};
  ASSERT_EQ(sysinfo(&si), 0);
  EXPECT_EQ(report["os"]["kernel"], u.release);
  EXPECT_EQ(report["os"]["host"], host);
  EXPECT_EQ(report["os"]["family"], "linux");
  EXPECT_EQ(report["cpu"]["threads"], sysconf(_SC_NPROCESSORS_CONF));
  EXPECT_EQ(report["memory"]["total"], std::uint64_t{si.totalram} * si.mem_unit);
  EXPECT_EQ(report["v"], 1);
}

}  // namespace
