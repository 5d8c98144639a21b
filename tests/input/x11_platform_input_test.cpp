#include <gtest/gtest.h>

// Ours first: Xlib's macros (None, Status) would break the platform headers.
#include "platform/x11/x11_platform.hpp"
#include "support/xvfb.hpp"
#include "x_recorder.hpp"

#include <unistd.h>

#include <cstdlib>

#include <X11/extensions/Xrandr.h>

using namespace tqv_core::platform;
using tqv_test::XEventRecord;

namespace {

// Monitor "A" takes the screen's output at 1920 x 1080, "B" (no output)
// stands beside it at 1280 x 1024, as `xrandr --setmonitor` makes them. They
// live as long as the connection that made them.
class TwoMonitors {
 public:
  explicit TwoMonitors(const std::string& display) : d_(XOpenDisplay(display.c_str())) {
    Window root = DefaultRootWindow(d_);
    XRRScreenResources* res = XRRGetScreenResources(d_, root);
    add("A", 0, 0, 1920, 1080, res->noutput > 0 ? res->outputs[0] : 0);
    add("B", 1920, 0, 1280, 1024, 0);
    XRRFreeScreenResources(res);
    XSync(d_, False);
  }
  ~TwoMonitors() { XCloseDisplay(d_); }

 private:
  void add(const char* name, int x, int y, int w, int h, RROutput output) {
    XRRMonitorInfo* m = XRRAllocateMonitor(d_, output ? 1 : 0);
    m->name = XInternAtom(d_, name, False);
    m->x = x;
    m->y = y;
    m->width = w;
    m->height = h;
    m->mwidth = w / 4;
    m->mheight = h / 4;
    if (output) m->outputs[0] = output;
    XRRSetMonitor(d_, DefaultRootWindow(d_), m);
    XFree(m);
  }
  Display* d_;
};

}  // namespace

TEST(X11PlatformInput, InputProbeScreenStateAndWallpaperAreWired) {
  tqv_test::Xvfb xvfb(3200, 1080);
  if (!xvfb.ok()) GTEST_SKIP() << "Xvfb not available";
  TwoMonitors monitors(xvfb.display());
  tqv_test::XRecorder own(xvfb.display(), 0, 0, 3200, 1080, "Tovana", getpid());
  ASSERT_TRUE(own.ok());
  own.focus();
  // No logind here, and GSettings kept in memory.
  setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/system_bus_socket", 1);
  setenv("GSETTINGS_BACKEND", "memory", 1);

  auto platform = std::make_unique<x11::X11Platform>(x11::X11PlatformOptions{.display_name = xvfb.display()});
  ASSERT_EQ(platform->displays().size(), 2u);

  platform->inject(0, MouseMove{0.5, 0.5});
  EXPECT_TRUE(own.wait_pointer_at(960, 540));
  platform->inject(1, MouseMove{0, 0});
  EXPECT_TRUE(own.wait_pointer_at(1920, 0));  // the first column of the second monitor
  platform->inject(kAllDisplays, MouseMove{0.5, 0.5});  // over the 3200 x 1080 bounding box
  EXPECT_TRUE(own.wait_pointer_at(1600, 540));

  EXPECT_EQ(platform->probe_window(1, MouseMove{0.5, 0.5}).kind, WindowProbe::Kind::Own);
  EXPECT_TRUE(platform->is_own_window_at(0, Key{"KeyA", {}, true}));

  EXPECT_EQ(platform->host_state(), std::nullopt);
  // core_init never ran in this process: no state directory.
  EXPECT_EQ(platform->hide_wallpaper(), std::unexpected(std::string("brak katalogu stanu")));

  platform->inject(0, Key{"KeyC", {"Control"}, true});
  EXPECT_EQ(own.take(3).size(), 3u);  // Control down, C down, Control up
  platform->wake_display();
  // A platform that goes away lets go of the key remote input still holds.
  platform.reset();
  auto rest = own.take(1);
  ASSERT_EQ(rest.size(), 1u);
  EXPECT_EQ(rest[0].type, KeyRelease);
  EXPECT_EQ(rest[0].detail, 54u);
  EXPECT_TRUE(own.keys_down().empty());
}
