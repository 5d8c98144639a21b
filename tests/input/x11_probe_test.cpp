/*
 * Checks how X11WindowProbe sorts the window an input event would reach: own, elevated or none. A
 * move carries its own point, a button or wheel event goes by where the pointer is now, and a key
 * by the focused window, so tests call point_at or focus() first. The fixture's window fills the
 * left half of the screen, and tests put other windows on the right or below it. Cache tests pass
 * in a clock, and one an owner lookup, so time and ownership change without waiting or real
 * processes.
 */
#include <gtest/gtest.h>

// Ours first: Xlib's macros (None) would break the platform headers.
#include "platform/x11/window_probe_x11.hpp"
#include "support/xvfb.hpp"
#include "x_recorder.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <X11/Xatom.h>
#include <X11/extensions/shape.h>

using namespace tqv_core::platform;
using namespace tqv_core::platform::x11;

namespace {

// Serves as user and group id of the child, and as the uid of a probe that runs as the same user.
constexpr uid_t kNobody = 65534;

// A window of another user's process: a child that drops to "nobody",
// opens its own connection and keeps the window until the pipe closes.
class ForeignWindow {
 public:
  // Forks a child that shows the window, and returns once the child reports it or has exited. One
  // pipe carries that report, the other keeps the child alive.
  ForeignWindow(const std::string& display, int x, int y, int w, int h) {
    int ready[2], hold[2];
    if (pipe(ready) != 0 || pipe(hold) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      close(ready[0]);
      // With its own copy of the write end open, the child would never see the pipe close.
      close(hold[1]);
      // The group goes first: once the uid is dropped, the process may no longer change its gid.
      if (setgid(kNobody) != 0 || setuid(kNobody) != 0) _exit(2);
      // A change of uid clears this flag, and the /proc entry would then belong to root.
      prctl(PR_SET_DUMPABLE, 1);  // /proc/<pid> owned by the new user
      tqv_test::XRecorder window(display, x, y, w, h, "obcy", getpid());
      if (!window.ok()) _exit(3);
      window.focus();
      // Sent after the window is mapped and focused, so the parent can probe at once.
      char c = 1;
      if (write(ready[1], &c, 1) != 1) _exit(4);
      while (read(hold[0], &c, 1) > 0) {
      }
      // _exit skips the exit handlers and test teardown inherited from the parent. The server
      // removes the window when the connection closes with the process.
      _exit(0);
    }
    // With this copy closed, a child that exits early makes the read below return 0 instead of
    // blocking, and ok_ stays false.
    close(ready[1]);
    close(hold[0]);
    hold_ = hold[1];
    char c;
    ok_ = read(ready[0], &c, 1) == 1;
    close(ready[0]);
  }
  ~ForeignWindow() {
    // The close ends the child's read loop. It has to come before waitpid, which would otherwise
    // wait forever.
    if (hold_ >= 0) close(hold_);
    if (pid_ > 0) waitpid(pid_, nullptr, 0);
  }
  bool ok() const { return ok_; }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int hold_ = -1;
  bool ok_ = false;
};

// Knows display 0 alone, so another index stands for a display that does not exist.
struct FixedScreen {
  std::optional<DisplayInfo> operator()(uint32_t index) const {
    if (index != 0) return std::nullopt;
    return DisplayInfo{"A", 0, 0, 1920, 1080};
  }
};

// With no source window the move is unconditional, and x and y count from the root's corner. XSync
// makes sure it has happened before the probe, on another connection, asks for the pointer.
void point_at(const std::string& display, int x, int y) {
  Display* d = XOpenDisplay(display.c_str());
  XWarpPointer(d, None, DefaultRootWindow(d), 0, 0, 0, 0, x, y);
  XSync(d, False);
  XCloseDisplay(d);
}

}  // namespace

class X11Probe : public testing::Test {
 protected:
  void SetUp() override {
    if (!xvfb_.ok()) GTEST_SKIP() << "Xvfb not available";
    // The left half is ours, the right half another user's.
    own_ = std::make_unique<tqv_test::XRecorder>(xvfb_.display(), 0, 0, 960, 1080, "Tovana — prośba", getpid());
    ASSERT_TRUE(own_->ok());
  }
  // The real pid makes the fixture's window count as own. The uid 4242 is made up, so that windows
  // of other users differ from it.
  ProcessIdentity ordinary_user() const { return {static_cast<uint32_t>(getpid()), 4242, false}; }

  tqv_test::Xvfb xvfb_{1920, 1080};
  std::unique_ptr<tqv_test::XRecorder> own_;
};

TEST_F(X11Probe, OwnWindowsAreOwn) {
  X11WindowProbe probe(xvfb_.display(), FixedScreen{}, ordinary_user());
  auto pid = getpid();
  // 0.25 of 1920 is 480 and 0.5 of 1080 is 540, the point named in the description.
  EXPECT_EQ(probe.probe(0, MouseMove{0.25, 0.5}), WindowProbe::own(fmt::format("(480,540): pid {} 'Tovana — prośba'", pid)));
  point_at(xvfb_.display(), 100, 200);
  EXPECT_EQ(probe.probe(0, MouseButton{0, true}), WindowProbe::own(fmt::format("(100,200): pid {} 'Tovana — prośba'", pid)));
  EXPECT_EQ(probe.probe(0, Wheel{0, 120}).kind, WindowProbe::Kind::Own);
  // A key has no point: the probe takes the focused window and says "pierwszy plan" in place of
  // coordinates.
  own_->focus();
  EXPECT_EQ(probe.probe(0, Key{"KeyA", {}, true}), WindowProbe::own(fmt::format("pierwszy plan: pid {} 'Tovana — prośba'", pid)));
  EXPECT_TRUE(probe.probe(0, MouseMove{0.25, 0.5}).kind == WindowProbe::Kind::Own);

  // Nothing at the point, or a display that does not exist.
  EXPECT_EQ(probe.probe(0, MouseMove{0.9, 0.5}), WindowProbe::none());
  // This point lies over our window on display 0, so the none comes from the unknown index.
  EXPECT_EQ(probe.probe(5, MouseMove{0.25, 0.5}), WindowProbe::none());
}

TEST_F(X11Probe, ClickThroughWindowsAreSkipped) {
  // Our window takes no input anywhere (an empty input shape): what lies
  // below it, here another window without a pid, is what counts.
  tqv_test::XRecorder below(xvfb_.display(), 0, 0, 1920, 1080, "pod spodem", 0);
  // The other window was mapped last and so lies on top. Ours must be above it for the test to
  // mean anything.
  XRaiseWindow(own_->display(), own_->window());
  XSync(own_->display(), False);
  X11WindowProbe probe(xvfb_.display(), FixedScreen{}, ordinary_user());
  point_at(xvfb_.display(), 100, 200);
  ASSERT_EQ(probe.probe(0, MouseButton{0, true}).kind, WindowProbe::Kind::Own);
  // Zero rectangles leave the input region empty, while the window stays mapped and visible.
  XShapeCombineRectangles(own_->display(), own_->window(), ShapeInput, 0, 0, nullptr, 0, ShapeSet, Unsorted);
  XSync(own_->display(), False);
  EXPECT_EQ(probe.probe(0, MouseMove{0.25, 0.5}), WindowProbe::none());
  EXPECT_EQ(probe.probe(0, MouseButton{0, true}), WindowProbe::none());
}

// Titles are cut to 128 characters, not bytes, and each byte that is not part of valid UTF-8
// becomes U+FFFD.
TEST_F(X11Probe, TitlesAreCutAndMadeValid) {
  auto now = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  X11WindowProbe probe(xvfb_.display(), FixedScreen{}, ordinary_user(), proc_owner, [&] { return now; });
  auto set_title = [&](const std::string& title) {
    XChangeProperty(own_->display(), own_->window(), XInternAtom(own_->display(), "_NET_WM_NAME", False),
                    XInternAtom(own_->display(), "UTF8_STRING", False), 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(title.data()), static_cast<int>(title.size()));
    XSync(own_->display(), False);
  };
  // Cuts the title out of "(480,540): pid N 'title'": it starts after the first quote, and the
  // length leaves out the closing one.
  auto title = [&] {
    now += std::chrono::seconds(1);  // past what the probe remembers of a window
    auto d = probe.probe(0, MouseMove{0.25, 0.5}).description;
    auto at = d.find('\'');
    return d.substr(at + 1, d.size() - at - 2);
  };
  std::string long_title;
  // Each "ż" takes two bytes, so 200 of them are 400 bytes, of which the first 256 remain.
  for (int i = 0; i < 200; ++i) long_title += "ż";
  set_title(long_title);
  EXPECT_EQ(title(), long_title.substr(0, 128 * 2));
  // The literal is split because "b" is a hex digit and would be read as part of the \xFF escape.
  // The final C3 starts a two-byte character that never ends.
  set_title("a\xFF" "b\xC3");
  EXPECT_EQ(title(), "a\xEF\xBF\xBD" "b\xEF\xBF\xBD");
  set_title("\xED\xA0\x80x");  // an encoded surrogate
  EXPECT_EQ(title(), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBDx");
}

// What the probe read from a window holds for 250 ms. The pid is deleted at once, yet 249 ms later
// the window is still own. One more millisecond makes the probe read again and find no pid.
TEST_F(X11Probe, WindowFactsAreRememberedBriefly) {
  auto now = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  X11WindowProbe probe(xvfb_.display(), FixedScreen{}, ordinary_user(), proc_owner, [&] { return now; });
  ASSERT_EQ(probe.probe(0, MouseMove{0.25, 0.5}).kind, WindowProbe::Kind::Own);
  XDeleteProperty(own_->display(), own_->window(), XInternAtom(own_->display(), "_NET_WM_PID", False));
  XSync(own_->display(), False);
  now += std::chrono::milliseconds(249);
  EXPECT_EQ(probe.probe(0, MouseMove{0.25, 0.5}).kind, WindowProbe::Kind::Own);
  now += std::chrono::milliseconds(1);
  EXPECT_EQ(probe.probe(0, MouseMove{0.25, 0.5}), WindowProbe::none());
}

TEST_F(X11Probe, WindowsWithoutPidOrUnmappedAreNone) {
  // A pid of 0 makes the recorder leave out _NET_WM_PID.
  tqv_test::XRecorder anonymous(xvfb_.display(), 960, 0, 960, 1080, "bez pid", 0);
  X11WindowProbe probe(xvfb_.display(), FixedScreen{}, ordinary_user());
  EXPECT_EQ(probe.probe(0, MouseMove{0.75, 0.5}), WindowProbe::none());
  // The window keeps its pid, but once unmapped it is no longer under the point.
  XUnmapWindow(own_->display(), own_->window());
  XSync(own_->display(), False);
  EXPECT_EQ(probe.probe(0, MouseMove{0.25, 0.5}), WindowProbe::none());
}

TEST_F(X11Probe, AnotherUsersWindowIsElevated) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to start a process as another user";
  ForeignWindow foreign(xvfb_.display(), 960, 0, 960, 1080);
  ASSERT_TRUE(foreign.ok());
  point_at(xvfb_.display(), 1500, 300);

  X11WindowProbe probe(xvfb_.display(), FixedScreen{}, ordinary_user());
  auto expected = fmt::format("(1500,300): pid {} 'obcy' (administrator)", foreign.pid());
  EXPECT_EQ(probe.probe(0, MouseButton{0, true}), WindowProbe::elevated(expected));
  EXPECT_EQ(probe.probe(0, Wheel{0, -120}), WindowProbe::elevated(expected));
  // The child gave its window the focus, so keys would go there wherever the pointer is.
  EXPECT_EQ(probe.probe(0, Key{"KeyA", {}, true}),
            WindowProbe::elevated(fmt::format("pierwszy plan: pid {} 'obcy' (administrator)", foreign.pid())));
  // Pointer moves over it are let through.
  EXPECT_EQ(probe.probe(0, MouseMove{0.75, 0.5}), WindowProbe::none());

  // The same user's window, and any window while this process is root.
  X11WindowProbe as_nobody(xvfb_.display(), FixedScreen{}, {static_cast<uint32_t>(getpid()), kNobody, false});
  EXPECT_EQ(as_nobody.probe(0, MouseButton{0, true}), WindowProbe::none());
  X11WindowProbe as_root(xvfb_.display(), FixedScreen{}, {static_cast<uint32_t>(getpid()), 0, true});
  EXPECT_EQ(as_root.probe(0, MouseButton{0, true}), WindowProbe::none());
}

TEST_F(X11Probe, OwnerLookupIsCachedForTenSeconds) {
  // No process is needed behind this pid: it is just a window property, and the lookup below
  // answers for it.
  tqv_test::XRecorder other(xvfb_.display(), 960, 0, 960, 1080, "inny", 999999);
  point_at(xvfb_.display(), 1500, 300);
  auto now = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  // The same uid as ordinary_user(), so at first the window belongs to the probe's own user.
  std::optional<uid_t> owner = 4242;
  int lookups = 0;
  X11WindowProbe probe(
      xvfb_.display(), FixedScreen{}, ordinary_user(),
      [&](uint32_t pid) {
        EXPECT_EQ(pid, 999999u);
        ++lookups;
        return owner;
      },
      [&] { return now; });
  EXPECT_EQ(probe.probe(0, MouseButton{0, true}), WindowProbe::none());
  owner = 0;  // now root's
  now += std::chrono::milliseconds(9999);
  EXPECT_EQ(probe.probe(0, MouseButton{0, true}), WindowProbe::none());
  now += std::chrono::milliseconds(1);
  EXPECT_EQ(probe.probe(0, MouseButton{0, true}).kind, WindowProbe::Kind::Elevated);
  owner.reset();  // a process whose owner cannot be read counts as elevated
  now += std::chrono::seconds(10);
  EXPECT_EQ(probe.probe(0, MouseButton{0, true}).kind, WindowProbe::Kind::Elevated);
  // Four probes but three lookups: the one at 9999 ms was answered from the cache.
  EXPECT_EQ(lookups, 3);
}
