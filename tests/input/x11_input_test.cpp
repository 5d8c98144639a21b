/*
 * Drives an X11InputInjector against a private Xvfb server and checks what reaches a recorder
 * window that covers the whole screen. The injector asks the Monitors helper for the geometry of a
 * display index, turns the event into X input and sends it over its own connection. The recorder
 * reads the resulting events, held keys, buttons and pointer position back over another. Its
 * take() empties the record, so each expectation covers just what was injected since the last one.
 * The final test runs without a server and looks at the log instead.
 */
#include <gtest/gtest.h>

// Ours first: Xlib's macros (None) would break the platform headers.
#include "platform/x11/input_x11.hpp"
#include "support/log_capture.hpp"
#include "support/xvfb.hpp"
#include "x_recorder.hpp"

#include <unistd.h>

#include <algorithm>

#include <X11/extensions/Xrandr.h>

using namespace tqv_core::platform;
using namespace tqv_core::platform::x11;
using tqv_test::XEventRecord;

namespace {

// X key codes on the evdev keymap: evdev code + 8.
constexpr unsigned kXCtrlL = 37, kXC = 54, kXShiftL = 50, kXA = 38;

// The position stays 0 here, which matches records that went through without_position.
XEventRecord press(unsigned k) { return {KeyPress, k, 0, 0}; }
XEventRecord release(unsigned k) { return {KeyRelease, k, 0, 0}; }
XEventRecord bpress(unsigned b) { return {ButtonPress, b, 0, 0}; }
XEventRecord brelease(unsigned b) { return {ButtonRelease, b, 0, 0}; }

// Key and button events carry the root position of the pointer, which these tests don't set.
// Zeroing it leaves the type and the key or button number to compare.
std::vector<XEventRecord> without_position(std::vector<XEventRecord> v) {
  for (auto& e : v) e.x_root = e.y_root = 0;
  return v;
}

// Two monitors side by side on one 3200 x 1080 screen, as RandR lists them.
// The monitors live as long as the connection that made them.
class Monitors {
 public:
  // XSync waits until the server has handled both monitors, so a lookup or another client that
  // comes later finds them.
  explicit Monitors(const std::string& display) : d_(XOpenDisplay(display.c_str())) {
    add("A", 0, 0, 1920, 1080);
    add("B", 1920, 0, 1280, 1024);
    XSync(d_, False);
  }
  ~Monitors() { XCloseDisplay(d_); }

  // Asks the server anew on each call. Sorting by the left edge makes index 0 "A" and index 1 "B",
  // whatever order RandR lists them in. Right and bottom are exclusive: "B" starts at 1920, is
  // 1280 wide and ends at 3200. An index past the list gives nullopt.
  std::optional<DisplayInfo> lookup(uint32_t index) {
    int n = 0;
    XRRMonitorInfo* m = XRRGetMonitors(d_, DefaultRootWindow(d_), False, &n);
    std::vector<DisplayInfo> list;
    for (int i = 0; i < n; ++i) {
      char* name = XGetAtomName(d_, m[i].name);
      // An entry of this name is not one of the two added here and would shift the indexes.
      if (std::string(name) != "screen")
        list.push_back({name, m[i].x, m[i].y, m[i].x + m[i].width, m[i].y + m[i].height});
      XFree(name);
    }
    XRRFreeMonitors(m);
    std::sort(list.begin(), list.end(), [](auto& a, auto& b) { return a.left < b.left; });
    if (index >= list.size()) return std::nullopt;
    return list[index];
  }

 private:
  void add(const char* name, int x, int y, int w, int h) {
    // Room for zero outputs: the monitor is plain geometry, tied to no output.
    XRRMonitorInfo* m = XRRAllocateMonitor(d_, 0);
    m->name = XInternAtom(d_, name, False);
    m->x = x;
    m->y = y;
    m->width = w;
    m->height = h;
    m->mwidth = w / 4;
    m->mheight = h / 4;
    XRRSetMonitor(d_, DefaultRootWindow(d_), m);
    XFree(m);
  }
  Display* d_;
};

class X11Input : public testing::Test {
 protected:
  // The order matters: the monitors exist before the injector can look them up, and the recorder
  // has the focus before keys are sent, since X delivers them to the focused window. A skip or a
  // failed assertion here also keeps the test body from running.
  void SetUp() override {
    if (!xvfb_.ok()) GTEST_SKIP() << "Xvfb not available";
    monitors_ = std::make_unique<Monitors>(xvfb_.display());
    recorder_ = std::make_unique<tqv_test::XRecorder>(xvfb_.display(), 0, 0, 3200, 1080, "Tovana", getpid());
    ASSERT_TRUE(recorder_->ok());
    recorder_->focus();
    injector_ = std::make_unique<X11InputInjector>(xvfb_.display(), [this](uint32_t i) { return monitors_->lookup(i); });
  }

  // Members are destroyed in reverse order, so the injector goes first, while the monitors its
  // callback uses and the server are still there.
  tqv_test::Xvfb xvfb_{3200, 1080};
  std::unique_ptr<Monitors> monitors_;
  std::unique_ptr<tqv_test::XRecorder> recorder_;
  std::unique_ptr<X11InputInjector> injector_;
};

}  // namespace

// Fractions of a display become root pixels: 0.5 of 1920 by 1080 is (960,540). On "B", (1,1) is
// its last pixel (3199,1023), as the edges are exclusive. Values out of range are clamped: (-3,9)
// on "A" gives (0,1079).
TEST_F(X11Input, PointerLandsOnTheDisplaysPixels) {
  // The cases below rely on index 1 being the right-hand monitor.
  ASSERT_EQ(monitors_->lookup(1)->left, 1920);
  struct Case {
    uint32_t display;
    double x, y;
    int px, py;
  };
  const Case cases[] = {
      {0, 0.5, 0.5, 960, 540}, {1, 0, 0, 1920, 0}, {1, 1, 1, 3199, 1023}, {0, -3, 9, 0, 1079}, {0, 1, 0, 1919, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.display << ": " << c.x << "," << c.y);
    injector_->inject(c.display, MouseMove{c.x, c.y});
    EXPECT_TRUE(recorder_->wait_pointer_at(c.px, c.py));
  }
}

TEST_F(X11Input, KeysWithModifiersButtonsAndWheel) {
  tqv_test::LogCapture logs;
  // Control is pressed just around the press of C, so its release comes before that of C, not
  // after.
  injector_->inject(0, Key{"KeyC", {"Control"}, true});
  injector_->inject(0, Key{"KeyC", {"Control"}, false});
  EXPECT_EQ(without_position(recorder_->take(4)),
            (std::vector<XEventRecord>{press(kXCtrlL), press(kXC), release(kXCtrlL), release(kXC)}));

  // Had this key sent anything, it would come first in the next take() and break the comparison.
  injector_->inject(0, Key{"Lang1", {}, true});  // no entry: nothing
  injector_->inject(0, MouseButton{0, true});
  injector_->inject(0, MouseButton{0, false});
  // DOM button 7 has no X button of its own and comes out as 3, like the right button.
  injector_->inject(0, MouseButton{7, true});
  injector_->inject(0, MouseButton{7, false});
  EXPECT_EQ(without_position(recorder_->take(4)),
            (std::vector<XEventRecord>{bpress(1), brelease(1), bpress(3), brelease(3)}));

  // A delta of 120 is one notch, sent as a press and release of button 5.
  injector_->inject(0, Wheel{0, 120});
  EXPECT_EQ(without_position(recorder_->take(2)), (std::vector<XEventRecord>{bpress(5), brelease(5)}));
  // Two halves make one notch: 60 + 60 = 120. The zero between them must not clear the remainder.
  injector_->inject(0, Wheel{0, 60});
  injector_->inject(0, Wheel{0, 0});
  injector_->inject(0, Wheel{0, 60});
  EXPECT_EQ(without_position(recorder_->take(2)), (std::vector<XEventRecord>{bpress(5), brelease(5)}));
  // The vertical notch goes out before the horizontal one: button 4, then 6.
  injector_->inject(0, Wheel{-120, -120});
  EXPECT_EQ(without_position(recorder_->take(4)),
            (std::vector<XEventRecord>{bpress(4), brelease(4), bpress(6), brelease(6)}));
  // What was typed never reaches the log.
  for (const auto& r : logs.records()) {
    EXPECT_EQ(r.message.find("KeyC"), std::string::npos) << r.message;
    EXPECT_EQ(r.message.find("Control"), std::string::npos) << r.message;
  }
}

TEST_F(X11Input, ReleaseAllLetsGoOfHeldKeysAndButtons) {
  injector_->inject(0, Key{"ShiftLeft", {}, true});
  injector_->inject(0, Key{"KeyA", {"Shift"}, true});
  injector_->inject(0, MouseButton{2, true});
  EXPECT_EQ(without_position(recorder_->take(3)),
            (std::vector<XEventRecord>{press(kXShiftL), press(kXA), bpress(3)}));
  EXPECT_EQ(recorder_->keys_down(), (std::vector<unsigned>{kXA, kXShiftL}));  // by key code
  EXPECT_EQ(recorder_->button_mask(), unsigned{Button3Mask});
  EXPECT_TRUE(injector_->holds_anything());

  // Keys go up in the reverse order of their presses, then the buttons.
  injector_->release_all();
  EXPECT_EQ(without_position(recorder_->take(3)),
            (std::vector<XEventRecord>{release(kXA), release(kXShiftL), brelease(3)}));
  EXPECT_TRUE(recorder_->keys_down().empty());
  EXPECT_EQ(recorder_->button_mask(), 0u);
  EXPECT_FALSE(injector_->holds_anything());

  // An injector that goes away lets go as well.
  injector_->inject(0, Key{"ControlRight", {}, true});
  // The take() after this drains both presses, so the next one sees just what the destructor
  // sends.
  injector_->inject(0, MouseButton{0, true});
  EXPECT_EQ(recorder_->take(2).size(), 2u);
  injector_.reset();
  // 105 is the right Control: evdev code 97 + 8.
  EXPECT_EQ(without_position(recorder_->take(2)), (std::vector<XEventRecord>{release(105), brelease(1)}));
  EXPECT_TRUE(recorder_->keys_down().empty());
}

// The injector compares the modifiers it holds with the list that comes with each key press, and
// releases a missing one before the key itself. Otherwise C would arrive as Ctrl+C.
TEST_F(X11Input, AHeldModifierTheKeysListLeavesOutIsLetGoFirst) {
  // Control went down, its release was lost; the next keys say Control is up.
  injector_->inject(0, Key{"ControlLeft", {}, true});
  injector_->inject(0, Key{"KeyC", {}, true});
  injector_->inject(0, Key{"KeyC", {}, false});
  EXPECT_EQ(without_position(recorder_->take(4)),
            (std::vector<XEventRecord>{press(kXCtrlL), release(kXCtrlL), press(kXC), release(kXC)}));
  EXPECT_TRUE(recorder_->keys_down().empty());
  EXPECT_FALSE(injector_->holds_anything());
  // A modifier the list names stays down.
  injector_->inject(0, Key{"ShiftLeft", {}, true});
  injector_->inject(0, Key{"KeyA", {"Shift"}, true});
  EXPECT_EQ(without_position(recorder_->take(2)), (std::vector<XEventRecord>{press(kXShiftL), press(kXA)}));
  EXPECT_EQ(recorder_->keys_down(), (std::vector<unsigned>{kXA, kXShiftL}));
}

// The nudge is one pixel to the right and back, from 960 to 961 to 960.
TEST_F(X11Input, WakeDisplayNudgesThePointerBack) {
  injector_->inject(0, MouseMove{0.5, 0.5});
  ASSERT_TRUE(recorder_->wait_pointer_at(960, 540));
  injector_->wake_display();
  // The pointer ends where it was, so seeing x = 961 means the nudge came.
  EXPECT_TRUE(recorder_->wait_pointer_at(961, 540));
  // The wait before may already have cleared the motion back to 960 from the record. This one
  // still succeeds, because it also asks the server where the pointer is.
  EXPECT_TRUE(recorder_->wait_pointer_at(960, 540));
}

// The injector can be built without a connection, and each call is then refused. The 200 refused
// events, moves and keys alike, share one warning, because the loop ends well within the interval
// between warnings.
TEST(X11InputWithoutServer, RefusedInputIsWarnedAboutOnce) {
  tqv_test::LogCapture logs;
  X11InputInjector injector(":65001", [](uint32_t) { return std::optional(DisplayInfo{"A", 0, 0, 100, 100}); });
  for (int i = 0; i < 100; ++i) {
    injector.inject(0, MouseMove{0.5, 0.5});
    injector.inject(0, Key{"KeyA", {}, i % 2 == 0});
  }
  EXPECT_EQ(logs.count(tqv_core::log::Level::Warn, "SendInput odrzucone przez system: brak połączenia z serwerem X"), 1u);
}
