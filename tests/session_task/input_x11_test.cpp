// The viewer's input through the session's own path onto a real X server:
// the control reader, the own-window guard and the X11 platform together.
#include <gtest/gtest.h>

// Ours first: Xlib's macros (None, Status) would break the platform headers.
#include "async/runtime.hpp"
#include "platform/x11/x11_platform.hpp"
#include "session/task/control_reader.hpp"
#include "session/task/viewer_input.hpp"
#include "support/xvfb.hpp"
#include "input/x_recorder.hpp"

#include <unistd.h>

#include <cstdlib>
#include <thread>

#include <fmt/format.h>

using namespace tqv_core;
using namespace tqv_core::session;
using namespace std::chrono_literals;
using tqv_test::XEventRecord;

namespace {

struct X11Session {
  explicit X11Session(const std::string& display) {
    // No logind here, and GSettings kept in memory.
    setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/system_bus_socket", 1);
    setenv("GSETTINGS_BACKEND", "memory", 1);
    platform = std::make_shared<platform::x11::X11Platform>(platform::x11::X11PlatformOptions{.display_name = display});
    auto [stx, srx] = async::make_queue<records::SignalOut>();
    auto [etx, erx] = async::make_queue<host::SessionEvent>();
    auto [itx, irx] = async::make_queue<SessionMsg>();
    signals = std::move(srx);
    events = std::move(erx);
    inbox_tx = std::move(itx);
    inbox = std::move(irx);
    shared = std::make_shared<SessionShared>("s1", "v1", platform, std::move(stx), std::move(etx));
    shared->dtls_verified = true;
    records::Perm perm;
    perm.input = true;
    shared->perm->set(perm);
  }

  std::shared_ptr<platform::x11::X11Platform> platform;
  async::QueueReceiver<records::SignalOut> signals;
  async::QueueReceiver<host::SessionEvent> events;
  async::QueueSender<SessionMsg> inbox_tx;
  async::QueueReceiver<SessionMsg> inbox;
  SessionSharedPtr shared;
};

// Puts the pointer there as the local user would.
void warp(const std::string& display, int x, int y) {
  Display* d = XOpenDisplay(display.c_str());
  XWarpPointer(d, None, DefaultRootWindow(d), 0, 0, 0, 0, x, y);
  XSync(d, False);
  XCloseDisplay(d);
}

// Returns once the server has taken everything injected so far: the probe
// asks for the pointer on the injection's own connection.
void injected_all(platform::Platform& p) { (void)p.probe_window(0, platform::MouseButton{0, true}); }

size_t count_type(const std::vector<XEventRecord>& events, int type) {
  size_t n = 0;
  for (const auto& e : events) n += e.type == type;
  return n;
}

webrtc::ChannelEvent text(std::string s) { return webrtc::ChannelText{std::move(s)}; }

}  // namespace

TEST(SessionInputX11, NothingQueuedReachesTheDesktopOnceTheSessionHasEnded) {
  // A viewer floods moves with a press in the middle, and the session ends
  // while the reader is still behind: whatever it pressed is let go after
  // its last injection, and nothing of it comes later.
  struct Row {
    const char* name;
    std::string press;
    bool key;
  };
  for (const Row& row : {Row{"button", R"({"t":"mb","b":0,"d":true})", false},
                         Row{"shift", R"({"t":"kd","code":"ShiftLeft","mods":[]})", true}}) {
    SCOPED_TRACE(row.name);
    tqv_test::Xvfb xvfb(1920, 1080);
    if (!xvfb.ok()) GTEST_SKIP() << "Xvfb not available";
    tqv_test::XRecorder desktop(xvfb.display(), 0, 0, 1920, 1080, "pulpit", 0);
    ASSERT_TRUE(desktop.ok());
    desktop.focus();
    X11Session session(xvfb.display());
    async::Runtime runtime;
    auto [tx, rx] = async::make_queue<webrtc::ChannelEvent>();
    constexpr int kMoves = 20000;
    for (int i = 0; i < kMoves; ++i) {
      if (i == kMoves / 2) tx.send(text(row.press));
      tx.send(text(fmt::format(R"({{"t":"mm","x":{},"y":0.5}})", (i % 1000) / 1000.0)));
    }
    auto done = async::spawn(runtime.executor(), on_control_message(session.shared, std::move(rx), session.inbox_tx),
                             "reader");
    std::this_thread::sleep_for(5ms);
    // What the session's end does: the end mark, then the releases.
    session.shared->ended = true;
    release_held_input(*session.shared);
    tx = {};
    ASSERT_TRUE(done.wait_for(30s));

    injected_all(*session.platform);
    auto seen = desktop.take(0);
    EXPECT_EQ(desktop.button_mask(), 0u);
    EXPECT_TRUE(desktop.keys_down().empty());
    // Whatever went down came up after it.
    const int down = row.key ? KeyPress : ButtonPress, up = row.key ? KeyRelease : ButtonRelease;
    EXPECT_EQ(count_type(seen, down), count_type(seen, up));
    if (!seen.empty()) EXPECT_EQ(seen.back().type, up);
  }
}

TEST(SessionInputX11, AClickRightAfterLeavingAnOwnWindowReachesTheDesktop) {
  tqv_test::Xvfb xvfb(1920, 1080);
  if (!xvfb.ok()) GTEST_SKIP() << "Xvfb not available";
  // The left half is the program's own panel, the right half the desktop.
  tqv_test::XRecorder own(xvfb.display(), 0, 0, 960, 1080, "Tovana — sesja", getpid());
  tqv_test::XRecorder desktop(xvfb.display(), 960, 0, 960, 1080, "pulpit", 0);
  ASSERT_TRUE(own.ok() && desktop.ok());
  X11Session session(xvfb.display());
  auto& s = *session.shared;
  constexpr int kClicks = 20;
  for (int i = 0; i < kClicks; ++i) {
    warp(xvfb.display(), 100 + i, 500);  // the pointer rests on the panel
    apply_viewer_input(s, session.inbox_tx, 0, platform::MouseMove{0.6 + i * 0.01, 0.5});
    apply_viewer_input(s, session.inbox_tx, 0, platform::MouseButton{0, true});
    apply_viewer_input(s, session.inbox_tx, 0, platform::MouseButton{0, false});
  }
  auto on_desktop = desktop.take(2 * kClicks);
  EXPECT_EQ(count_type(on_desktop, ButtonPress), size_t{kClicks});
  EXPECT_EQ(count_type(on_desktop, ButtonRelease), size_t{kClicks});
  // A click on the panel itself stays withheld.
  warp(xvfb.display(), 300, 300);
  apply_viewer_input(s, session.inbox_tx, 0, platform::MouseButton{0, true});
  apply_viewer_input(s, session.inbox_tx, 0, platform::MouseButton{0, false});
  apply_viewer_input(s, session.inbox_tx, 0, platform::MouseMove{0.1, 0.9});  // withheld too
  apply_viewer_input(s, session.inbox_tx, 0, platform::MouseButton{2, true});
  apply_viewer_input(s, session.inbox_tx, 0, platform::MouseButton{2, false});
  injected_all(*session.platform);
  EXPECT_TRUE(own.take(0).empty());
  EXPECT_TRUE(desktop.take(0).empty());
  EXPECT_EQ(desktop.button_mask(), 0u);
}
