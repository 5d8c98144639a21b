// Moving content for the session benchmark: a text-like window that moves a
// few pixels per frame at a given rate over the root window of $DISPLAY, or
// stands still (rate 0). Prints "ready" once it is mapped; runs until killed.
//   tqv_bench_x_mover HZ [STEP_PX]
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
  const int hz = argc > 1 ? std::atoi(argv[1]) : 30;
  const int step = argc > 2 ? std::atoi(argv[2]) : 4;
  Display* d = XOpenDisplay(nullptr);
  if (!d) {
    std::fprintf(stderr, "no X display\n");
    return 2;
  }
  const int scr = DefaultScreen(d);
  const int sw = DisplayWidth(d, scr), sh = DisplayHeight(d, scr);
  const int ww = sw * 2 / 3, wh = sh * 2 / 3;
  Window root = RootWindow(d, scr);
  // A soft root and a window of "text": dark glyph cells on white, a title bar.
  XSetWindowBackground(d, root, 0x3c5a78);
  XClearWindow(d, root);
  Pixmap pm = XCreatePixmap(d, root, ww, wh, DefaultDepth(d, scr));
  GC gc = XCreateGC(d, pm, 0, nullptr);
  XSetForeground(d, gc, 0xebebeb);
  XFillRectangle(d, pm, gc, 0, 0, ww, wh);
  XSetForeground(d, gc, 0x5a5a5a);
  XFillRectangle(d, pm, gc, 0, 0, ww, 28);
  XSetForeground(d, gc, 0x1e1e1e);
  unsigned h = 7;
  for (int y = 34; y + 12 < wh; y += 18)
    for (int x = 4; x + 7 < ww; x += 9) {
      h = h * 1103515245u + 12345u;
      if ((h >> 16) % 11 == 10) continue;  // a space
      for (int k = 0; k < 6; ++k) {
        h = h * 1103515245u + 12345u;
        XFillRectangle(d, pm, gc, x + static_cast<int>((h >> 16) % 5), y + 2 * k, 2 + static_cast<int>((h >> 20) % 3), 2);
      }
    }
  XSetWindowAttributes a{};
  a.background_pixmap = pm;
  a.override_redirect = True;
  Window w = XCreateWindow(d, root, 0, sh / 8, ww, wh, 0, CopyFromParent, InputOutput, CopyFromParent,
                           CWBackPixmap | CWOverrideRedirect, &a);
  XMapRaised(d, w);
  XSync(d, False);
  std::printf("ready %dx%d %d Hz\n", sw, sh, hz);
  std::fflush(stdout);
  if (hz <= 0) {
    for (;;) pause();
  }
  const int span = sw - ww;
  timespec next{};
  clock_gettime(CLOCK_MONOTONIC, &next);
  const long period = 1'000'000'000L / hz;
  for (long i = 1;; ++i) {
    const long p = (i * step) % (2 * span);
    XMoveWindow(d, w, p < span ? p : 2 * span - p, sh / 8);
    XSync(d, False);
    next.tv_nsec += period;
    while (next.tv_nsec >= 1'000'000'000L) {
      next.tv_nsec -= 1'000'000'000L;
      ++next.tv_sec;
    }
    clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
  }
}
