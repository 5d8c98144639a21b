// A still 1920x1080 screen must cost the capture thread (almost) no CPU:
// no screen copies without damage, only a wait and a pointer query per
// frame interval.
#include <dirent.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "platform/x11/x11_platform.hpp"
#include "support/xvfb.hpp"

namespace {

// utime + stime of the thread named "tqv-dxgi", in clock ticks; -1 if none.
long capture_thread_ticks() {
  // Each entry under /proc/self/task is one thread of this process; its comm file holds the name
  // and its stat file the CPU counters.
  DIR* dir = opendir("/proc/self/task");
  if (!dir) return -1;
  long ticks = -1;
  while (dirent* e = readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    std::string base = std::string("/proc/self/task/") + e->d_name;
    std::ifstream comm(base + "/comm");
    std::string name;
    std::getline(comm, name);
    if (name != "tqv-dxgi") continue;
    std::ifstream stat(base + "/stat");
    std::string line;
    std::getline(stat, line);
    // The name in stat is in parentheses and may itself hold spaces or brackets, so parsing starts
    // after the last ')'. From "71 (tqv-dxgi) S 1 ..." the rest begins at "S", which is field 3;
    // hence the loop's start value.
    std::istringstream rest(line.substr(line.rfind(')') + 2));
    std::string field;
    long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
      if (i == 14) utime = std::stol(field);
      if (i == 15) stime = std::stol(field);
    }
    ticks = utime + stime;
  }
  closedir(dir);
  return ticks;
}

}  // namespace

int main() {
  using namespace std::chrono_literals;
  // A missing Xvfb counts as a pass, while one that is installed but fails to start is an error.
  if (!tqv_test::xvfb_available()) {
    std::printf("bench_capture_idle: Xvfb not installed, skipped\n");
    return 0;
  }
  tqv_test::Xvfb xvfb(1920, 1080, 24);
  if (!xvfb.ok()) {
    std::printf("bench_capture_idle: Xvfb did not start\n");
    return 1;
  }
  tqv_core::platform::x11::X11PlatformOptions options;
  options.display_name = xvfb.display();
  options.use_default_restore_file = false;
  tqv_core::platform::x11::X11Platform platform(options);
  std::atomic<int> frames{0};
  auto handle = platform.start_capture(0, 60, 1920, [&](tqv_core::media::I420Frame) { ++frames; });
  if (!handle) {
    std::printf("bench_capture_idle: %s\n", handle.error().c_str());
    return 1;
  }
  // Waits at most 500 x 10 ms = 5 s for the first frame, then goes on either way.
  for (int i = 0; i < 500 && frames == 0; ++i) std::this_thread::sleep_for(10ms);
  // Lets start-up work settle so that it stays out of the measured window.
  std::this_thread::sleep_for(500ms);

  const double seconds = 5;
  long t0 = capture_thread_ticks();
  int f0 = frames;
  auto g0 = tqv_core::platform::x11::x_duplication_grabs();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  long t1 = capture_thread_ticks();
  // Ticks to seconds to percent: at 100 ticks per second, 24 ticks over 5 s give 4.8 %, and 25
  // give 5.0 %, which already fails.
  double cpu = double(t1 - t0) / double(sysconf(_SC_CLK_TCK)) / seconds * 100.0;
  std::printf("capture of a still 1920x1080 screen at 60 fps: thread CPU %.2f %%, %d frames, %llu screen copies in %.0f s\n",
              cpu, frames - f0, static_cast<unsigned long long>(tqv_core::platform::x11::x_duplication_grabs() - g0),
              seconds);
  handle->reset();
  std::this_thread::sleep_for(200ms);
  // The frame count is read again after the pause, so a late frame fails the run too. The copy
  // count is only printed.
  return (frames - f0) == 0 && cpu < 5.0 ? 0 : 1;
}
