// A session panel's repaints for the panel benchmark: a window of 380 x 440
// with a red dot of 10 x 10 at the right of the screen of $DISPLAY, repainted
// at 58 Hz the way a web engine repaints a page with an animation on it.
//   tqv_bench_x_panel MODE
// MODE: "still" (painted once), "same" (the same pixels drawn again each
// frame), "pulse" (the dot's brightness runs a 1.6 s cycle without end),
// "pulse3" (three such cycles, then still). Prints "ready" once mapped; runs
// until killed.
#include <X11/Xlib.h>

#include <time.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
  const char* mode = argc > 1 ? argv[1] : "still";
  Display* d = XOpenDisplay(nullptr);
  if (!d) {
    std::fprintf(stderr, "no X display\n");
    return 2;
  }
  const int scr = DefaultScreen(d);
  const int sw = DisplayWidth(d, scr), sh = DisplayHeight(d, scr);
  Window root = RootWindow(d, scr);
  XSetWindowBackground(d, root, 0x3c5a78);
  XClearWindow(d, root);
  XSetWindowAttributes a{};
  a.background_pixel = 0xf4f4f4;
  a.override_redirect = True;
  const int ww = 380, wh = 440;
  Window w = XCreateWindow(d, root, sw - ww - 20, sh - wh - 60, ww, wh, 0, CopyFromParent, InputOutput, CopyFromParent,
                           CWBackPixel | CWOverrideRedirect, &a);
  XMapRaised(d, w);
  GC gc = XCreateGC(d, w, 0, nullptr);
  auto dot = [&](double opacity) {
    // Red over the panel's light grey at the given opacity, as the page draws it.
    auto mix = [&](int fg, int bg) { return static_cast<unsigned long>(std::lround(fg * opacity + bg * (1 - opacity))); };
    XSetForeground(d, gc, (mix(0xdc, 0xf4) << 16) | (mix(0x26, 0xf4) << 8) | mix(0x26, 0xf4));
    XFillRectangle(d, w, gc, 14, 14, 10, 10);
    XSync(d, False);
  };
  XSync(d, False);
  dot(1.0);
  std::printf("ready %dx%d %s\n", sw, sh, mode);
  std::fflush(stdout);
  const bool same = std::strcmp(mode, "same") == 0;
  const bool pulse = std::strcmp(mode, "pulse") == 0, pulse3 = std::strcmp(mode, "pulse3") == 0;
  if (!same && !pulse && !pulse3) {
    for (;;) pause();
  }
  const long period = 1'000'000'000L / 58;
  const long frames3 = 3 * 58 * 16 / 10;  // three 1.6 s cycles
  timespec next{};
  clock_gettime(CLOCK_MONOTONIC, &next);
  for (long i = 1;; ++i) {
    if (pulse3 && i > frames3) {
      dot(1.0);
      for (;;) pause();
    }
    // ease-in-out between 1 and 0.3 and back within 1.6 s
    const double phase = std::fmod(i / 58.0, 1.6) / 1.6;
    const double tri = phase < 0.5 ? phase * 2 : (1 - phase) * 2;
    const double eased = 0.5 - 0.5 * std::cos(tri * M_PI);
    dot(same ? 1.0 : 1.0 - 0.7 * eased);
    next.tv_nsec += period;
    while (next.tv_nsec >= 1'000'000'000L) {
      next.tv_nsec -= 1'000'000'000L;
      ++next.tv_sec;
    }
    clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
  }
}
