// Display modes on a real X server that can change them: a private Xorg on
// the dummy driver (Xvfb has a single mode). A change for a viewer must come
// back, on the running host and, through the restore record, at the next
// start; the record goes only once the mode is back.
#include <gtest/gtest.h>

#include <fstream>

#include "platform/x11/x11_platform.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "support/xorg_dummy.hpp"

// Last: Xlib defines macros (None, Bool) that clash with other headers.
#include <X11/Xlib.h>

namespace {

using namespace tqv_core::platform;
using tqv_core::platform::x11::X11Platform;
using tqv_core::platform::x11::X11PlatformOptions;

struct Size {
  int w = 0, h = 0;
  bool operator==(const Size&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Size& s) { return os << s.w << "x" << s.h; }

class XorgModes : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!tqv_test::xorg_dummy_available()) return;
    server_ = new tqv_test::XorgDummy(1920, 1080);
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override {
    if (!tqv_test::xorg_dummy_available()) GTEST_SKIP() << "Xorg with the dummy driver is not installed";
    ASSERT_TRUE(server_->ok()) << server_->log_tail();
    // Every test starts from the server's own mode, whatever the last left.
    xrandr("--output " + output() + " --mode 1920x1080");
    ASSERT_EQ(screen(), (Size{1920, 1080}));
  }

  static std::string display() { return server_->display(); }

  // The screen as a client connecting now sees it.
  static Size screen() {
    Display* d = XOpenDisplay(display().c_str());
    if (!d) return {};
    Size s{DisplayWidth(d, DefaultScreen(d)), DisplayHeight(d, DefaultScreen(d))};
    XCloseDisplay(d);
    return s;
  }

  static std::string output() {
    X11Platform p(options(std::nullopt));
    auto d = p.display_by_index(0);
    return d ? d->device_name : "";
  }

  static void xrandr(const std::string& args) {
    std::string cmd = "DISPLAY=" + display() + " timeout 20 xrandr " + args + " >/dev/null 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  }

  static X11PlatformOptions options(std::optional<std::filesystem::path> file) {
    X11PlatformOptions o;
    o.display_name = display();
    o.use_default_restore_file = false;
    o.display_restore_file = std::move(file);
    return o;
  }

  tqv_test::TempDir dir_;
  std::filesystem::path record_ = dir_.path() / "display-restore.json";

  static tqv_test::XorgDummy* server_;
};

tqv_test::XorgDummy* XorgModes::server_ = nullptr;

// One running host changes the mode once or several times (a viewer
// resizing its window) and then puts it back; each row also runs twice on
// the same platform, as two sessions of one host run would.
TEST_F(XorgModes, TheRunningHostPutsTheModeBackAndThenDropsTheRecord) {
  struct Row {
    const char* name;
    std::vector<Size> changes;
  };
  const Row rows[] = {
      {"smaller, same proportions", {{1280, 720}}},
      {"other proportions", {{1024, 768}}},
      {"two changes in a row", {{1280, 720}, {1024, 768}}},
  };
  X11Platform platform(options(record_));
  ASSERT_EQ(platform.display_by_index(0)->device_name, output());
  for (int round = 0; round < 2; ++round) {
    for (const auto& row : rows) {
      SCOPED_TRACE(std::string(row.name) + ", round " + std::to_string(round));
      for (const auto& c : row.changes) {
        ASSERT_TRUE(platform.set_display_mode(0, c.w, c.h));
        EXPECT_EQ(screen(), c);
        EXPECT_EQ(tqv_test::read_file(record_), "[\"" + output() + "@1920x1080\"]");
      }
      tqv_test::LogCapture logs;
      platform.restore_display_mode(0);
      EXPECT_EQ(screen(), (Size{1920, 1080}));
      EXPECT_EQ(platform.displays(), (std::vector<ScreenInfo>{{0, 1920, 1080, "Display 1"}}));
      EXPECT_FALSE(std::filesystem::exists(record_));
      EXPECT_EQ(logs.count(output() + ": przywrocony tryb oryginalny (0)"), 1u);
      if (HasFailure()) return;
    }
  }
}

// The program ended with the mode still changed: the next start puts it
// back from the record and removes the record.
TEST_F(XorgModes, TheNextStartPutsBackWhatARunLeftChanged) {
  {
    X11Platform platform(options(record_));
    ASSERT_TRUE(platform.set_display_mode(0, 1280, 720));
  }
  ASSERT_EQ(screen(), (Size{1280, 720}));
  tqv_core::platform::x11::restore_display_modes_from(record_, display());
  EXPECT_EQ(screen(), (Size{1920, 1080}));
  EXPECT_FALSE(std::filesystem::exists(record_));
}

// A restore that fails keeps its entry and says why, so the next start
// tries again; an entry for a display that is no longer there is dropped,
// since nothing can be put back on it.
TEST_F(XorgModes, AFailedRestoreKeepsItsEntryForTheNextStart) {
  xrandr("--output " + output() + " --mode 1280x720");
  // 1111x777 is no mode of the output: its restore cannot work.
  tqv_test::write_file(record_, "[\"GONE-1@800x600\",\"" + output() + "@1111x777\"]");
  for (int start = 0; start < 2; ++start) {
    SCOPED_TRACE("start " + std::to_string(start));
    tqv_test::LogCapture logs;
    tqv_core::platform::x11::restore_display_modes_from(record_, display());
    EXPECT_EQ(screen(), (Size{1280, 720}));
    EXPECT_EQ(tqv_test::read_file(record_), "[\"" + output() + "@1111x777\"]");
    EXPECT_EQ(logs.count(tqv_core::log::Level::Warn, output() + ": tryb oryginalny nie przywrocony"), 1u);
  }
}

}  // namespace
