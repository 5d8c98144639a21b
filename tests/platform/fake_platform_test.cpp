/*
 * Checks the fake platform that other tests can use in place of a real desktop: what it answers by
 * default, what it records and how a test scripts it. Captures are driven either by hand, through
 * the object from last_capture, or by automatic frames; in both cases dropping the handle stops
 * them. Setters decide later answers, and injected events, probes and mode calls are kept for
 * inspection. Clipboard calls pass through a provider that a test can replace to make them fail.
 */
#include "platform/fake/fake_platform.hpp"

#include <gtest/gtest.h>

#include <atomic>

#include "support/log_capture.hpp"

namespace {

using namespace tqv_core::platform;
using namespace std::chrono_literals;

TEST(FakePlatform, FixedAnswers) {
  FakePlatform p;
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(p.missing_permissions().empty());
    EXPECT_FALSE(p.cad_supported());
    EXPECT_EQ(p.unsupported_action(), std::unexpected(std::string("unsupported")));
  }
}

// The handle and last_capture look at the same capture: an error set on one side is read on the
// other, and a delivered frame clears it. After the handle is reset, cap is still usable but its
// frames go nowhere, so widths keeps a single 8.
TEST(FakePlatform, CapturesAreDrivenByTheTestAndStopWithTheirHandle) {
  FakePlatform p;
  std::vector<uint64_t> widths;
  auto handle = p.start_capture(0, 60, 1280, [&](tqv_core::media::I420Frame f) { widths.push_back(f.width); });
  ASSERT_TRUE(handle);
  auto cap = p.last_capture();
  ASSERT_TRUE(cap);
  EXPECT_EQ(cap->max_width(), 1280u);
  cap->set_error("DXGI: boom");
  EXPECT_EQ((*handle)->error(), std::optional<std::string>("DXGI: boom"));
  tqv_core::media::I420Frame f;
  f.width = 8;
  cap->deliver(f);
  EXPECT_EQ((*handle)->error(), std::nullopt);
  handle->reset();
  EXPECT_TRUE(cap->stopped());
  cap->deliver(f);
  EXPECT_EQ(widths, (std::vector<uint64_t>{8}));

  p.set_start_capture_error("no display");
  EXPECT_EQ(p.start_capture(0, 60, 1280, [](auto) {}).error(), "no display");
  p.set_start_capture_error(std::nullopt);
  // With the scripted error removed, an empty screen list must lead to the same error by itself.
  p.set_screens({});
  EXPECT_EQ(p.start_capture(0, 60, 1280, [](auto) {}).error(), "no display");
}

TEST(FakePlatform, AutoFramesComeAtTheCaptureSizeUntilTheHandleGoes) {
  FakePlatform p;
  p.set_auto_frames(true);
  // The frames arrive while this thread sleeps, so the values shared with the callback are atomic.
  // The counter is raised last, so the size is already stored once n is seen to grow. The handle
  // is declared after them and so is destroyed before them.
  std::atomic<int> n{0};
  std::atomic<uint64_t> w{0}, h{0};
  auto handle = p.start_capture(0, 100, 1280, [&](tqv_core::media::I420Frame f) {
    w = f.width;
    h = f.height;
    ++n;
  });
  ASSERT_TRUE(handle);
  // Waits for three frames, but at most about 5 s, so a capture that delivers nothing fails the
  // check below and does not hang.
  for (int i = 0; i < 500 && n < 3; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_GE(n.load(), 3);
  // The default display is 1920 wide, so a maximum of 1280 scales 1080 lines to 1080 * 1280 / 1920
  // = 720.
  EXPECT_EQ(w.load(), 1280u);
  EXPECT_EQ(h.load(), 720u);
  handle->reset();
  EXPECT_TRUE(p.last_capture()->wait_stopped(1s));
}

TEST(FakePlatform, RecordsCallsAndAnswersAsScripted) {
  FakePlatform p;
  // The answer depends on the kind of event, so a button press and a move at the same display give
  // different results. Both questions are recorded, apart from the injected events.
  p.set_probe([](uint32_t, const InputEvent& e) {
    return std::holds_alternative<MouseButton>(e) ? WindowProbe::own("Tovana") : WindowProbe::none();
  });
  p.inject(1, MouseMove{0.5, 0.5});
  EXPECT_TRUE(p.is_own_window_at(0, MouseButton{0, true}));
  EXPECT_FALSE(p.is_own_window_at(0, MouseMove{}));
  EXPECT_EQ(p.injected().size(), 1u);
  EXPECT_EQ(p.probed().size(), 2u);

  p.set_modes(0, {{800, 600}});
  EXPECT_EQ(p.display_modes(0), (std::vector<DisplayMode>{{800, 600}}));
  EXPECT_TRUE(p.display_modes(1).empty());
  p.set_mode_result(std::unexpected(std::string("brak monitora")));
  EXPECT_EQ(p.set_display_mode(0, 800, 600).error(), "brak monitora");
  p.restore_display_mode(0);
  // The attempt is recorded although it was scripted to fail.
  EXPECT_EQ(p.mode_changes(), (std::vector<FakePlatform::ModeChange>{{0, 800, 600}}));
  EXPECT_EQ(p.mode_restores(), (std::vector<uint32_t>{0}));
  EXPECT_EQ(p.displays().front().w, 1920u);  // a failed change changes nothing

  p.set_host_state(HostScreenState::Locked);
  EXPECT_EQ(p.host_state(), HostScreenState::Locked);
  EXPECT_EQ(host_state_word(*p.host_state()), "locked");
}

// A clipboard that is held by another program.
class BusyClipboard : public MemoryClipboard {
 public:
  std::expected<void, std::string> set_files(const std::vector<std::filesystem::path>&) override {
    return std::unexpected(std::string("schowek zajety"));
  }
  // Reading and writing files fail differently on purpose: set_files leads to a logged warning,
  // while a failed get_text just becomes an empty answer.
  std::expected<std::string, std::string> get_text() override { return std::unexpected(std::string("busy")); }
};

TEST(FakePlatform, ClipboardRoundTripsAndFailuresBecomePlainAnswers) {
  FakePlatform p;
  EXPECT_EQ(p.clipboard_text(), std::nullopt);
  EXPECT_EQ(p.clipboard_image(), std::nullopt);
  EXPECT_TRUE(p.clipboard_files().empty());
  p.set_clipboard_text("zażółć");
  EXPECT_EQ(p.clipboard_text(), std::optional<std::string>("zażółć"));
  // Two pixels in one row, four bytes each.
  std::vector<uint8_t> px(2 * 1 * 4, 9);
  p.set_clipboard_image(2, 1, px);
  EXPECT_EQ(p.clipboard_image(), (ClipboardImage{2, 1, px}));
  EXPECT_EQ(p.clipboard_text(), std::nullopt);  // one kind of content at a time
  p.set_clipboard_files({"/tmp/a.txt", "/tmp/b dir"});
  EXPECT_EQ(p.clipboard_files(), (std::vector<std::filesystem::path>{"/tmp/a.txt", "/tmp/b dir"}));

  p.set_clipboard_provider(std::make_shared<BusyClipboard>());
  tqv_test::LogCapture logs;
  p.set_clipboard_files({"/tmp/a.txt"});
  EXPECT_EQ(logs.count(tqv_core::log::Level::Warn, "schowek: wstawienie plikow: schowek zajety"), 1u);
  p.set_clipboard_text("x");
  EXPECT_EQ(p.clipboard_text(), std::nullopt);
  EXPECT_EQ(logs.records().size(), 1u);  // text failures stay silent
}

}  // namespace

// Two changes in a row must not move the remembered size: after 1024x768 and 800x600, display 1
// returns to 1280x1024. Display 0 is untouched throughout.
TEST(FakePlatform, ASuccessfulModeChangeResizesTheDisplayUntilItIsRestored) {
  FakePlatform p;
  p.set_screens({{0, 1920, 1080, "A"}, {1, 1280, 1024, "B"}});
  ASSERT_TRUE(p.set_display_mode(1, 1024, 768));
  ASSERT_TRUE(p.set_display_mode(1, 800, 600));
  EXPECT_EQ(p.displays(), (std::vector<ScreenInfo>{{0, 1920, 1080, "A"}, {1, 800, 600, "B"}}));
  // The display's own mode is the one before the first change.
  p.restore_display_mode(1);
  EXPECT_EQ(p.displays()[1], (ScreenInfo{1, 1280, 1024, "B"}));
  // Nothing is left to undo, so a second restore keeps the size.
  p.restore_display_mode(1);
  EXPECT_EQ(p.displays()[1], (ScreenInfo{1, 1280, 1024, "B"}));

  // A display that never takes the mode keeps its size.
  p.set_apply_modes(false);
  // The call still reports success; only the listed size shows that the mode was not taken.
  ASSERT_TRUE(p.set_display_mode(0, 1280, 720));
  EXPECT_EQ(p.displays()[0].w, 1920u);
}
