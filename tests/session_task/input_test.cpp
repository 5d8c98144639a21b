// The viewer's input path: the own-window guard, its counting window, the
// input_blocked notices, the last-input time and the releases at the end.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "async/runtime.hpp"
#include "host/host_handle.hpp"
#include "session/task/control_reader.hpp"
#include "session/task/viewer_input.hpp"
#include "session_fixture.hpp"
#include "support/log_capture.hpp"

using namespace tqv_core;
using namespace tqv_core::session;
using namespace std::chrono_literals;
using platform::InputEvent;
using platform::WindowProbe;
using M = SessionMsg;

namespace {

const WindowProbe kOwn = WindowProbe::own("(10,10): pid 7 'Tovana'");
const WindowProbe kElevated = WindowProbe::elevated("pierwszy plan: pid 1 'root' (administrator)");

// The probe answers "own" while `own` is set, "elevated" while `elevated` is.
struct Probe {
  std::shared_ptr<std::atomic<int>> mode = std::make_shared<std::atomic<int>>(0);  // 0 none, 1 own, 2 elevated
  void install(platform::FakePlatform& p) const {
    p.set_probe([mode = mode](uint32_t, const InputEvent&) {
      switch (mode->load()) {
        case 1: return kOwn;
        case 2: return kElevated;
        default: return WindowProbe::none();
      }
    });
  }
  void none() const { *mode = 0; }
  void own() const { *mode = 1; }
  void elevated() const { *mode = 2; }
};

size_t suspicious_reports(tqv_test::SessionFixture& f) {
  size_t n = 0;
  for (const auto& e : f.reported()) n += std::holds_alternative<host::SessionEvent::InputGuardSuspicious>(e);
  return n;
}

std::vector<std::string> notices(tqv_test::SessionFixture& f) {
  std::vector<std::string> out;
  for (auto& m : f.posted()) out.push_back(std::get<M::InputBlocked>(m).reason);
  return out;
}

}  // namespace

TEST(ViewerInput, TheGuardWindowReportsAlmostAllWithheldInputOnceWhenItCloses) {
  // Input withheld from another user's window is not the own-window guard
  // losing it: switching the guard off would not (and must not be asked to)
  // let it through, so it stays out of the share.
  struct Case {
    int events, withheld, elevated;  // the own-window ones first, then elevated, then free
    size_t reports;
  };
  for (const Case& c : {Case{25, 23, 0, 1}, Case{25, 22, 0, 0}, Case{19, 19, 0, 0}, Case{20, 19, 0, 1},
                        Case{25, 0, 25, 0}, Case{25, 2, 23, 0}, Case{40, 0, 38, 0}, Case{30, 20, 10, 1},
                        Case{40, 19, 21, 0}}) {
    const auto row = ::testing::Message() << c.withheld << " own + " << c.elevated << " elevated / " << c.events;
    tqv_test::LogCapture logs;
    tqv_test::SessionFixture f;
    Probe probe;
    probe.install(*f.platform);
    for (int i = 0; i < c.events; ++i) {
      if (i < c.withheld) probe.own();
      else if (i < c.withheld + c.elevated) probe.elevated();
      else probe.none();
      apply_viewer_input(*f.shared, f.inbox_tx, 0, platform::MouseMove{0.1, 0.1});
      f.clock->advance(4900ms / c.events);
    }
    // Inside the window nothing is reported, however much is withheld.
    EXPECT_EQ(suspicious_reports(f), 0u) << row;
    f.clock->advance(200ms);
    probe.none();
    apply_viewer_input(*f.shared, f.inbox_tx, 0, platform::MouseMove{0.2, 0.2});
    EXPECT_EQ(suspicious_reports(f), c.reports) << row;
    EXPECT_EQ(logs.count(log::Level::Warn, "sesja s1: ochrona okien Farlin blokuje >90% wejscia przez 5 s - pytam "
                                           "uzytkownika hosta"),
              c.reports)
        << row;
    EXPECT_EQ(f.platform->injected().size(), static_cast<size_t>(c.events - c.withheld - c.elevated + 1)) << row;

    // Once reported, a second such window stays quiet.
    probe.own();
    for (int i = 0; i < 30; ++i) apply_viewer_input(*f.shared, f.inbox_tx, 0, platform::MouseMove{0.1, 0.1});
    f.clock->advance(5s);
    apply_viewer_input(*f.shared, f.inbox_tx, 0, platform::MouseMove{0.1, 0.1});
    EXPECT_EQ(suspicious_reports(f), c.reports == 1 ? 0u : 1u);
  }
}

TEST(ViewerInput, WithheldInputIsToldPerReasonAtMostEvery3s) {
  tqv_test::LogCapture logs;
  tqv_test::SessionFixture f;
  Probe probe;
  probe.install(*f.platform);
  probe.own();
  apply_viewer_input(*f.shared, f.inbox_tx, 0, platform::MouseButton{0, true});
  apply_viewer_input(*f.shared, f.inbox_tx, 0, platform::MouseButton{0, false});
  f.clock->advance(2s);
  apply_viewer_input(*f.shared, f.inbox_tx, 0, platform::MouseButton{0, true});
  EXPECT_EQ(notices(f), std::vector<std::string>{"own_window"});
  // An own-window notice does not hold back one for an elevated window.
  probe.elevated();
  apply_viewer_input(*f.shared, f.inbox_tx, 0, platform::Key{"KeyQ", {"Shift"}, true});
  EXPECT_EQ(notices(f), std::vector<std::string>{"elevated"});
  f.clock->advance(1s);
  probe.own();
  apply_viewer_input(*f.shared, f.inbox_tx, 0, platform::MouseButton{0, true});
  EXPECT_EQ(notices(f), std::vector<std::string>{"own_window"});
  // Input to a more privileged window stays withheld too.
  EXPECT_TRUE(f.platform->injected().empty());

  EXPECT_EQ(logs.count(log::Level::Info, "sesja s1: wejscie own_window (10,10): pid 7 'Tovana' (MouseButton { "
                                         "button: 0, down: true })"),
            2u);
  EXPECT_EQ(logs.count(log::Level::Info, "sesja s1: wejscie elevated pierwszy plan: pid 1 'root' (administrator) "
                                         "(Key { down: true })"),
            1u);
  // Keystrokes never reach the log.
  EXPECT_EQ(logs.count("KeyQ"), 0u);
  EXPECT_EQ(logs.count("Shift"), 0u);
}

TEST(ViewerInput, ReleasesFollowTheirPresses) {
  tqv_test::SessionFixture f;
  Probe probe;
  probe.install(*f.platform);
  using platform::Key;
  using platform::MouseButton;
  // Pressed over the accept dialog, released over the desktop: both withheld.
  probe.own();
  apply_viewer_input(*f.shared, f.inbox_tx, 0, MouseButton{0, true});
  probe.none();
  apply_viewer_input(*f.shared, f.inbox_tx, 0, MouseButton{0, false});
  // Pressed over the desktop, released over the dialog: both delivered.
  apply_viewer_input(*f.shared, f.inbox_tx, 0, MouseButton{2, true});
  probe.own();
  apply_viewer_input(*f.shared, f.inbox_tx, 0, MouseButton{2, false});
  // A key held over the desktop is released although the focus moved; a
  // key-up whose key-down never came is withheld.
  probe.none();
  apply_viewer_input(*f.shared, f.inbox_tx, 0, Key{"KeyA", {}, true});
  probe.own();
  apply_viewer_input(*f.shared, f.inbox_tx, 0, Key{"KeyA", {}, false});
  probe.none();
  apply_viewer_input(*f.shared, f.inbox_tx, 0, Key{"KeyB", {}, false});
  const std::vector<std::pair<uint32_t, InputEvent>> expected = {
      {0, MouseButton{2, true}}, {0, MouseButton{2, false}}, {0, Key{"KeyA", {}, true}}, {0, Key{"KeyA", {}, false}}};
  EXPECT_EQ(f.platform->injected(), expected);
  // The releases were not probed: presses and moves only.
  EXPECT_EQ(f.platform->probed().size(), 3u);
}

TEST(ViewerInput, InjectionGoesToTheActiveDisplayAndNotesTheLastInputTime) {
  tqv_test::SessionFixture f;
  f.authorize(tqv_test::perm_all(true));
  f.shared->active_display = 1;
  host::note_remote_input_at(0);
  EXPECT_FALSE(host::recent_remote_input(2500));
  on_control_payload(*f.shared, R"({"t":"mm","x":0.25,"y":0.75})", f.inbox_tx);
  EXPECT_TRUE(host::recent_remote_input(2500));
  on_control_payload(*f.shared, R"({"t":"wh","dx":0,"dy":-120})", f.inbox_tx);
  const std::vector<std::pair<uint32_t, InputEvent>> expected = {{1, platform::MouseMove{0.25, 0.75}},
                                                                 {1, platform::Wheel{0, -120}}};
  EXPECT_EQ(f.platform->injected(), expected);

  // Withheld input is not remote input on the host.
  host::note_remote_input_at(0);
  f.platform->set_probe([](uint32_t, const InputEvent&) { return kOwn; });
  on_control_payload(*f.shared, R"({"t":"mm","x":0.5,"y":0.5})", f.inbox_tx);
  EXPECT_FALSE(host::recent_remote_input(2500));
}

TEST(ViewerInput, ADisabledGuardLetsEverythingThroughAndStillReleasesAtTheEnd) {
  tqv_test::SessionFixture f;
  f.platform->set_probe([](uint32_t, const InputEvent&) { return kOwn; });
  {
    std::lock_guard lock(f.shared->guard_mutex);
    f.shared->guard_window.disabled = true;
  }
  for (int i = 0; i < 30; ++i) apply_viewer_input(*f.shared, f.inbox_tx, 0, platform::MouseMove{0.5, 0.5});
  apply_viewer_input(*f.shared, f.inbox_tx, 0, platform::Key{"ControlLeft", {}, true});
  f.clock->advance(6s);
  apply_viewer_input(*f.shared, f.inbox_tx, 0, platform::MouseButton{1, true});
  EXPECT_EQ(f.platform->injected().size(), 32u);
  EXPECT_TRUE(f.platform->probed().empty());
  EXPECT_TRUE(f.posted().empty());
  EXPECT_TRUE(f.reported().empty());

  release_held_input(*f.shared);
  auto injected = f.platform->injected();
  ASSERT_EQ(injected.size(), 34u);
  EXPECT_EQ(injected[32].second, (InputEvent{platform::Key{"ControlLeft", {}, false}}));
  EXPECT_EQ(injected[33].second, (InputEvent{platform::MouseButton{1, false}}));
  release_held_input(*f.shared);
  EXPECT_EQ(f.platform->injected().size(), 34u);
}

TEST(ViewerInput, TheDebugFormNamesNoKey) {
  EXPECT_EQ(input_event_debug(platform::MouseMove{0.5, 0.25}), "MouseMove { x: 0.5, y: 0.25 }");
  EXPECT_EQ(input_event_debug(platform::MouseButton{2, false}), "MouseButton { button: 2, down: false }");
  EXPECT_EQ(input_event_debug(platform::Wheel{1.5, -3}), "Wheel { dx: 1.5, dy: -3 }");
  EXPECT_EQ(input_event_debug(platform::Key{"KeyP", {"Control"}, true}), "Key { down: true }");
}

namespace {

webrtc::ChannelEvent frame(std::string text) { return webrtc::ChannelText{std::move(text)}; }

// One letter per injected event, runs of a letter written once: m moves,
// w wheel, B/b button down/up, K/k key down/up.
std::string shape(const std::vector<std::pair<uint32_t, InputEvent>>& injected) {
  std::string out;
  for (const auto& [display, e] : injected) {
    char c = std::visit(
        [](const auto& v) -> char {
          using E = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<E, platform::MouseMove>) return 'm';
          else if constexpr (std::is_same_v<E, platform::Wheel>) return 'w';
          else if constexpr (std::is_same_v<E, platform::MouseButton>) return v.down ? 'B' : 'b';
          else return v.down ? 'K' : 'k';
        },
        e);
    if (out.empty() || out.back() != c || c == 'B' || c == 'b' || c == 'K' || c == 'k') out += c;
  }
  return out;
}

}  // namespace

TEST(ViewerInput, AQueuedFloodOfMovesAndWheelIsMergedWhilePressesKeepTheirOrder) {
  async::Runtime runtime;
  tqv_test::SessionFixture f;
  f.authorize(tqv_test::perm_all(true));
  auto [tx, rx] = async::make_queue<webrtc::ChannelEvent>();
  constexpr int kMoves = 5000;
  auto move = [&](int i, double y) { tx.send(frame(fmt::format(R"({{"t":"mm","x":{},"y":{}}})", i / 10000.0, y))); };
  for (int i = 0; i < kMoves; ++i) move(i, 0.25);
  for (int i = 0; i < 3000; ++i) tx.send(frame(R"({"t":"wh","dx":0,"dy":1})"));
  tx.send(frame(R"({"t":"mb","b":0,"d":true})"));
  for (int i = 0; i < kMoves; ++i) move(i, 0.75);
  tx.send(frame(R"({"t":"kd","code":"KeyA","mods":[]})"));
  tx.send(frame(R"({"t":"ku","code":"KeyA","mods":[]})"));
  for (int i = 0; i < 1000; ++i) tx.send(frame(R"({"t":"wh","dx":-2,"dy":0})"));
  tx.send(frame(R"({"t":"chat","text":"po"})"));
  tx.send(frame(R"({"t":"mb","b":0,"d":false})"));
  tx.send(webrtc::ChannelClosed{});
  auto done = async::spawn(runtime.executor(), on_control_message(f.shared, std::move(rx), f.inbox_tx), "reader");
  ASSERT_TRUE(done.wait_for(30s));

  const auto injected = f.platform->injected();
  // Presses and releases in the viewer's order, each once; a run of moves
  // or of wheel between them comes as one or a few events.
  EXPECT_EQ(shape(injected), "mwBmKkwb");
  size_t moves = 0, wheels = 0;
  double dx = 0, dy = 0;
  std::optional<platform::MouseMove> before_press;
  for (const auto& [display, e] : injected) {
    if (auto* m = std::get_if<platform::MouseMove>(&e)) {
      ++moves;
      before_press = *m;
    } else if (auto* w = std::get_if<platform::Wheel>(&e)) {
      ++wheels;
      dx += w->dx;
      dy += w->dy;
    } else if (auto* b = std::get_if<platform::MouseButton>(&e); b && b->down) {
      // The press lands where the last move before it went.
      ASSERT_TRUE(before_press);
      EXPECT_EQ(*before_press, (platform::MouseMove{(kMoves - 1) / 10000.0, 0.25}));
    }
  }
  EXPECT_EQ(before_press, (platform::MouseMove{(kMoves - 1) / 10000.0, 0.75}));
  EXPECT_LE(moves, 10u);
  EXPECT_LE(wheels, 10u);
  // Wheel amounts add up.
  EXPECT_EQ(dy, 3000);
  EXPECT_EQ(dx, -2000);
  // Merged events are looked at once each, not once per message.
  EXPECT_LE(f.platform->probed().size(), moves + wheels + 2);
  size_t chats = 0;
  for (const auto& r : f.reported()) chats += std::holds_alternative<host::SessionEvent::Chat>(r);
  EXPECT_EQ(chats, 1u);
}

TEST(ViewerInput, NothingIsInjectedOnceTheSessionHasEnded) {
  tqv_test::SessionFixture f;
  apply_viewer_input(*f.shared, f.inbox_tx, 0, platform::Key{"ShiftLeft", {}, true});
  f.shared->ended = true;
  release_held_input(*f.shared);
  for (const InputEvent& e : {InputEvent{platform::MouseMove{0.5, 0.5}}, InputEvent{platform::MouseButton{0, true}},
                              InputEvent{platform::Wheel{0, 120}}, InputEvent{platform::Key{"KeyA", {}, true}}})
    apply_viewer_input(*f.shared, f.inbox_tx, 0, e);
  const std::vector<std::pair<uint32_t, InputEvent>> expected = {{0, platform::Key{"ShiftLeft", {}, true}},
                                                                 {0, platform::Key{"ShiftLeft", {}, false}}};
  EXPECT_EQ(f.platform->injected(), expected);
}
