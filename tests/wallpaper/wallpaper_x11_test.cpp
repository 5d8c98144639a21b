/*
 * Runs WallpaperHider and the start-up repair over the GSettings and X root window backends, then
 * checks both the desktop and the record file. Settings live in GLib's in-memory backend and X
 * tests get their own Xvfb, so the user's desktop stays out of it. The tests share the process's
 * settings and environment: each sets the keys it relies on first, and Env puts variables back.
 * The last group has one backend meet a record the other saved, which must go back to the desktop
 * it came from.
 */
#include <gtest/gtest.h>

// Ours first: Xlib's macros (None) would break the platform headers.
#include "platform/host_platform.hpp"
#include "platform/x11/wallpaper_gsettings.hpp"
#include "platform/x11/wallpaper_xroot.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "support/xvfb.hpp"
#include "startup/core_init.hpp"
#include "state/saved_wallpaper.hpp"
#include "wallpaper/wallpaper_hider.hpp"

#include <cstdlib>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <gio/gio.h>

using namespace tqv_core::platform::x11;
using namespace tqv_core::wallpaper;
using tqv_core::state::Saved;

namespace {

// GSettings must never write to the real user's settings here; the choice
// of backend is made once per process, before the first use.
const bool kMemorySettings = [] { return setenv("GSETTINGS_BACKEND", "memory", 1) == 0; }();

// Opens a new GSettings object for each read, so the answer is the stored value and not one held
// by the backend under test. The string is copied before g_free releases it.
std::string gsettings_get(const char* key) {
  GSettings* s = g_settings_new(GSettingsWallpaperBackend::kSchema);
  gchar* v = g_settings_get_string(s, key);
  std::string out = v;
  g_free(v);
  g_object_unref(s);
  return out;
}

// Setup helper for a key's starting value. The sync completes pending writes before the object is
// released.
void gsettings_set(const char* key, const char* value) {
  GSettings* s = g_settings_new(GSettingsWallpaperBackend::kSchema);
  g_settings_set_string(s, key, value);
  g_settings_sync();
  g_object_unref(s);
}

}  // namespace

TEST(WallpaperColours, HexAndColorref) {
  // A colorref keeps red in the lowest byte, so #202124 is the number 0x242120: the byte order is
  // the reverse of the hex text.
  EXPECT_EQ(colorref_to_hex(kHiddenColor), "#202124");
  EXPECT_EQ(colorref_from_hex("#202124"), kHiddenColor);
  EXPECT_EQ(colorref_from_hex("#023c88"), colorref(0x02, 0x3c, 0x88));
  // Twelve digits give four to a channel, each brought down to one byte: FFfF to 0xff, 0000 to
  // 0x00, aaaa to 0xaa. Upper and lower case may mix.
  EXPECT_EQ(colorref_from_hex("#FFfF0000aaaa"), colorref(0xff, 0x00, 0xaa));
  // Empty, without the #, five digits, a letter that is no hex digit, and the CSS form.
  for (const char* bad : {"", "023c88", "#023c8", "#02zc88", "rgb(1,2,3)"}) EXPECT_FALSE(colorref_from_hex(bad)) << bad;
}

// One hider goes through hide, hide, restore, and then the same file is used for a record that an
// earlier run left behind.
TEST(GSettingsWallpaper, HideTwiceRestoreOnceAndCrashLeftover) {
  // Comes before the first use of GSettings: if the variable could not be set, the test must end
  // before it writes anywhere.
  ASSERT_TRUE(kMemorySettings);
  // g_settings_new aborts the whole process when the schema is not installed, so this check has to
  // precede the helpers.
  if (!GSettingsWallpaperBackend::available()) GTEST_SKIP() << "org.gnome.desktop.background not installed";
  gsettings_set("picture-uri", "file:///usr/share/backgrounds/góry.jpg");
  gsettings_set("picture-uri-dark", "file:///usr/share/backgrounds/góry.jpg");
  gsettings_set("primary-color", "#123456");

  tqv_test::TempDir dir;
  auto file = dir.path() / "wallpaper.json";
  std::shared_ptr<WallpaperBackend> backend = GSettingsWallpaperBackend::create();
  ASSERT_TRUE(backend);
  WallpaperHider hider(backend, [&] { return std::optional(file); });
  ASSERT_TRUE(hider.hide());
  // The picture is already empty now. If this call saved again, the record would hold the hidden
  // state and the original would be lost; the file is compared below.
  ASSERT_TRUE(hider.hide());
  EXPECT_EQ(gsettings_get("picture-uri"), "");
  EXPECT_EQ(gsettings_get("primary-color"), "#202124");
  // With the same picture under both keys the record holds the plain URI. The colour is 0x563412,
  // since #123456 has red 0x12 in the lowest byte.
  EXPECT_EQ(tqv_test::read_file(file),
            fmt::format(R"({{"wallpaper":"file:///usr/share/backgrounds/góry.jpg","color":{}}})",
                        colorref(0x12, 0x34, 0x56)));
  hider.restore();
  EXPECT_EQ(gsettings_get("picture-uri"), "file:///usr/share/backgrounds/góry.jpg");
  EXPECT_EQ(gsettings_get("primary-color"), "#123456");
  EXPECT_FALSE(std::filesystem::exists(file));

  // What a crashed run left behind is put back by the start-up path.
  tqv_test::LogCapture logs;
  gsettings_set("picture-uri", "");
  tqv_test::write_file(file, R"({"wallpaper":"file:///a.png","color":255})");
  // Takes the path as an argument instead of asking the hider's own function. Colour 255 is
  // 0x0000ff, red in the low byte, hence #ff0000.
  hider.restore_from(file);
  EXPECT_EQ(gsettings_get("picture-uri"), "file:///a.png");
  EXPECT_EQ(gsettings_get("primary-color"), "#ff0000");
  EXPECT_FALSE(std::filesystem::exists(file));
  EXPECT_EQ(logs.count("tapeta przywrocona"), 1u);
}

// The record has a single wallpaper field, yet both picture keys must come back exactly, also when
// they differ or when one is empty.
TEST(GSettingsWallpaper, TheDarkStylePictureIsHiddenAndPutBackToo) {
  ASSERT_TRUE(kMemorySettings);
  if (!GSettingsWallpaperBackend::available()) GTEST_SKIP() << "org.gnome.desktop.background not installed";
  struct Case {
    const char *light, *dark;
  };
  for (const Case& c : {Case{"file:///day.jpg", "file:///night.jpg"}, Case{"file:///same.jpg", "file:///same.jpg"},
                        Case{"", "file:///night only.jpg"}, Case{"file:///day.jpg", ""}}) {
    gsettings_set("picture-uri", c.light);
    gsettings_set("picture-uri-dark", c.dark);
    // A new folder for each pair, so no record from the pair before can influence this hiding.
    tqv_test::TempDir dir;
    auto file = dir.path() / "wallpaper.json";
    WallpaperHider hider(std::shared_ptr<WallpaperBackend>(GSettingsWallpaperBackend::create()),
                         [&] { return std::optional(file); });
    ASSERT_TRUE(hider.hide()) << c.light << " " << c.dark;
    EXPECT_EQ(gsettings_get("picture-uri"), "") << c.light << " " << c.dark;
    EXPECT_EQ(gsettings_get("picture-uri-dark"), "") << c.light << " " << c.dark;
    hider.restore();
    EXPECT_EQ(gsettings_get("picture-uri"), c.light);
    EXPECT_EQ(gsettings_get("picture-uri-dark"), c.dark);
    EXPECT_FALSE(std::filesystem::exists(file));
  }
  // A record of a build that knew only the one key sets both.
  tqv_test::TempDir dir;
  auto file = dir.path() / "wallpaper.json";
  tqv_test::write_file(file, R"({"wallpaper":"file:///old.png","color":0})");
  // The plain URI names no separate dark picture, so it goes to both keys; the night picture of
  // the last case must not survive here.
  restore_wallpaper(*GSettingsWallpaperBackend::create(), file);
  EXPECT_EQ(gsettings_get("picture-uri"), "file:///old.png");
  EXPECT_EQ(gsettings_get("picture-uri-dark"), "file:///old.png");
}

TEST(GSettingsWallpaper, StartupRepairUsesTheChosenBackend) {
  ASSERT_TRUE(kMemorySettings);
  if (!GSettingsWallpaperBackend::available()) GTEST_SKIP() << "org.gnome.desktop.background not installed";
  tqv_test::TempDir dir;
  auto file = dir.path() / "wallpaper.json";
  gsettings_set("picture-uri", "file:///keep.png");
  // Without a record file the repair writes nothing, so a start after a normal exit leaves the
  // user's picture alone.
  restore_wallpaper_at_start(file);  // nothing hidden: untouched
  EXPECT_EQ(gsettings_get("picture-uri"), "file:///keep.png");

  // 65280 is 0x00ff00, green in the middle byte, which reads the same in both byte orders.
  tqv_test::write_file(file, R"({"wallpaper":"file:///left.png","color":65280})");
  restore_wallpaper_at_start(file);
  EXPECT_EQ(gsettings_get("picture-uri"), "file:///left.png");
  EXPECT_EQ(gsettings_get("primary-color"), "#00ff00");
  EXPECT_FALSE(std::filesystem::exists(file));
}

// Goes through the whole start: core_init gets the platform's own restore object and finds
// wallpaper.json in the directory it is given. 16711680 is 0xff0000, blue in the high byte, hence
// #0000ff.
TEST(GSettingsWallpaper, CoreInitPutsBackWhatACrashedRunHid) {
  ASSERT_TRUE(kMemorySettings);
  if (!GSettingsWallpaperBackend::available()) GTEST_SKIP() << "org.gnome.desktop.background not installed";
  tqv_test::TempDir dir;
  gsettings_set("picture-uri", "");
  tqv_test::write_file(dir / "wallpaper.json", R"({"wallpaper":"file:///crashed.png","color":16711680})");
  auto restore = tqv_core::platform::make_startup_restore();
  tqv_core::startup::core_init("1.0.0", dir.path(), *restore);
  EXPECT_EQ(gsettings_get("picture-uri"), "file:///crashed.png");
  EXPECT_EQ(gsettings_get("primary-color"), "#0000ff");
  EXPECT_FALSE(std::filesystem::exists(dir / "wallpaper.json"));
}

// Sets the given variables (none: unset) for its lifetime.
struct Env {
  // The values from before. An empty optional marks a variable that was not set, which is not the
  // same as one set to an empty text.
  std::vector<std::pair<std::string, std::optional<std::string>>> saved;
  // Copies the old value before changing it, since setenv may invalidate the pointer getenv gave.
  // Each name may stand in the list once: a second entry would save the value the first had just
  // set.
  Env(std::initializer_list<std::pair<const char*, const char*>> vars) {
    for (auto [name, value] : vars) {
      const char* v = std::getenv(name);
      saved.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
      if (value) setenv(name, value, 1);
      else unsetenv(name);
    }
  }
  // Runs at the end of the scope, also when an ASSERT leaves the test early, so later tests see
  // the environment as it was.
  ~Env() {
    for (const auto& [name, value] : saved) {
      if (value) setenv(name.c_str(), value->c_str(), 1);
      else unsetenv(name.c_str());
    }
  }
};

TEST(WallpaperBackendChoice, GSettingsOnlyWhereItsWritesLandAndTheDesktopReadsThem) {
  ASSERT_TRUE(kMemorySettings);
  if (!GSettingsWallpaperBackend::available()) GTEST_SKIP() << "org.gnome.desktop.background not installed";
  struct Case {
    const char* desktop;
    bool gsettings;
  };
  // The variable is a list separated by colons, so ubuntu:GNOME counts as GNOME. Other desktops,
  // an empty value and an unset variable fall to the X root window.
  const Case cases[] = {
      {"GNOME", true},   {"ubuntu:GNOME", true}, {"GNOME-Classic:GNOME", true}, {"Unity", true},
      {"Budgie:GNOME", true}, {"Pantheon", true}, {"XFCE", false}, {"KDE", false},
      {"X-Cinnamon", false}, {"MATE", false}, {"LXDE", false}, {"", false}, {nullptr, false},
  };
  for (const auto& c : cases) {
    // Lives for one round, so each case starts from the test's original environment.
    Env env{{"XDG_CURRENT_DESKTOP", c.desktop}};
    auto chosen = make_wallpaper_backend();
    // The two checks together say that exactly the expected kind came back; a null backend would
    // fail the second check for XFCE and the first for GNOME.
    EXPECT_EQ(dynamic_cast<GSettingsWallpaperBackend*>(chosen.get()) != nullptr, c.gsettings)
        << (c.desktop ? c.desktop : "(unset)");
    EXPECT_EQ(dynamic_cast<XRootWallpaperBackend*>(chosen.get()) != nullptr, !c.gsettings)
        << (c.desktop ? c.desktop : "(unset)");
  }
  // No session bus and no explicit backend: the X root window, also on GNOME.
  Env env{{"XDG_CURRENT_DESKTOP", "GNOME"}, {"GSETTINGS_BACKEND", nullptr}, {"DBUS_SESSION_BUS_ADDRESS", nullptr},
          {"XDG_RUNTIME_DIR", nullptr}};
  // XDG_RUNTIME_DIR is cleared along with the bus address because GLib also looks for the session
  // bus socket in that directory.
  EXPECT_TRUE(dynamic_cast<XRootWallpaperBackend*>(make_wallpaper_backend().get()));
}

namespace {

// Reads one pixel of what the root really shows, not what a property claims. The mask keeps the 24
// colour bits, in the order 0xRRGGBB.
unsigned long root_pixel(Display* d, int x, int y) {
  XImage* image = XGetImage(d, DefaultRootWindow(d), x, y, 1, 1, AllPlanes, ZPixmap);
  unsigned long p = XGetPixel(image, 0, 0);
  XDestroyImage(image);
  return p & 0xFFFFFF;
}

// The pixmap id published on the root, or nullopt when the property is absent or of another type.
std::optional<unsigned long> root_pixmap_property(Display* d) {
  Atom actual;
  int format;
  unsigned long n, after;
  unsigned char* data = nullptr;
  XGetWindowProperty(d, DefaultRootWindow(d), XInternAtom(d, "_XROOTPMAP_ID", False), 0, 1, False, XA_PIXMAP,
                     &actual, &format, &n, &after, &data);
  std::optional<unsigned long> out;
  // Xlib hands out format 32 items as C longs, eight bytes each on 64-bit Linux, so the cast is to
  // unsigned long and not to a 32-bit type.
  if (data && n == 1) out = *reinterpret_cast<unsigned long*>(data);
  if (data) XFree(data);
  return out;
}

}  // namespace

TEST(XRootWallpaper, HideAndRestoreThePublishedPixmap) {
  tqv_test::Xvfb xvfb(640, 480);
  if (!xvfb.ok()) GTEST_SKIP() << "Xvfb not available";
  // A wallpaper setter: a green pixmap on the root, kept after it leaves.
  Display* setter = XOpenDisplay(xvfb.display().c_str());
  Window root = DefaultRootWindow(setter);
  Pixmap pixmap = XCreatePixmap(setter, root, 640, 480, DefaultDepth(setter, 0));
  GC gc = XCreateGC(setter, pixmap, 0, nullptr);
  XSetForeground(setter, gc, 0x00FF00);
  XFillRectangle(setter, pixmap, gc, 0, 0, 640, 480);
  XFreeGC(setter, gc);
  XSetWindowBackgroundPixmap(setter, root, pixmap);
  // A new background is not painted by itself; clearing the window draws it, and root_pixel can
  // then see it.
  XClearWindow(setter, root);
  // A format 32 property is passed as an array of longs, so the id needs a variable of that width
  // whose address can be given.
  unsigned long id = pixmap;
  XChangeProperty(setter, root, XInternAtom(setter, "_XROOTPMAP_ID", False), XA_PIXMAP, 32, PropModeReplace,
                  reinterpret_cast<unsigned char*>(&id), 1);
  // Without this the server would free the pixmap when the connection closes, and the published id
  // would name nothing.
  XSetCloseDownMode(setter, RetainPermanent);
  XCloseDisplay(setter);

  // A connection of the test's own, used to observe the root independently of the backend's.
  Display* d = XOpenDisplay(xvfb.display().c_str());
  ASSERT_EQ(root_pixel(d, 10, 10), 0x00FF00u);

  tqv_test::TempDir dir;
  auto file = dir.path() / "wallpaper.json";
  auto backend = std::make_shared<XRootWallpaperBackend>(xvfb.display());
  WallpaperHider hider(backend, [&] { return std::optional(file); });
  ASSERT_TRUE(hider.hide());
  EXPECT_EQ(Saved::from_str(tqv_test::read_file(file)), (Saved{fmt::format("x11-pixmap:0x{:x}", id), 0}));
  // An X pixel has red in the high byte, so the hidden colour reads 0x202124 here and 0x242120 as
  // a colorref.
  EXPECT_EQ(root_pixel(d, 10, 10), 0x202124u);
  // The property has to go as well, or programs that take the picture from it would still find the
  // old one.
  EXPECT_FALSE(root_pixmap_property(d));

  hider.restore();
  EXPECT_EQ(root_pixel(d, 10, 10), 0x00FF00u);
  // The same id, not a copy of the picture: the original pixmap is published again.
  EXPECT_EQ(root_pixmap_property(d), id);
  EXPECT_FALSE(std::filesystem::exists(file));

  // A record naming a pixmap that is gone (the X server restarted since) can
  // never be put back: it is dropped with a warning, and the next hiding
  // saves what is there now.
  tqv_test::LogCapture logs;
  tqv_test::write_file(file, R"({"wallpaper":"x11-pixmap:0x7fff001","color":0})");
  // The hider has already restored once; it still acts, because what is to be restored is decided
  // by the file.
  hider.restore();
  EXPECT_EQ(logs.count(tqv_core::log::Level::Warn, "tapeta: x11-pixmap:0x7fff001 nie istnieje - zapis porzucony"), 1u);
  EXPECT_FALSE(std::filesystem::exists(file));
  // Written again because the restore above removed it. This time hide() meets the lost pixmap,
  // drops the record and saves the live one in the same call.
  tqv_test::write_file(file, R"({"wallpaper":"x11-pixmap:0x7fff001","color":0})");
  ASSERT_TRUE(hider.hide());
  EXPECT_EQ(Saved::from_str(tqv_test::read_file(file)), (Saved{fmt::format("x11-pixmap:0x{:x}", id), 0}));
  EXPECT_EQ(root_pixel(d, 10, 10), 0x202124u);
  hider.restore();
  EXPECT_EQ(root_pixel(d, 10, 10), 0x00FF00u);
  XCloseDisplay(d);
}

// hide() must fail and leave no record while such a window is mapped, and work with the same hider
// once it is unmapped.
TEST(XRootWallpaper, ADesktopWindowOverTheRootIsNotHiddenBehind) {
  tqv_test::Xvfb xvfb(320, 240);
  if (!xvfb.ok()) GTEST_SKIP() << "Xvfb not available";
  // A file manager's desktop window covers the root and draws its own picture:
  // changing the root's background would change nothing that shows.
  Display* d = XOpenDisplay(xvfb.display().c_str());
  Window root = DefaultRootWindow(d);
  // As large as the screen, so no part of the root shows; the window type set below marks it as a
  // desktop window.
  Window desk = XCreateSimpleWindow(d, root, 0, 0, 320, 240, 0, 0, 0x0000FF);
  Atom type = XInternAtom(d, "_NET_WM_WINDOW_TYPE", False);
  Atom desktop = XInternAtom(d, "_NET_WM_WINDOW_TYPE_DESKTOP", False);
  XChangeProperty(d, desk, type, XA_ATOM, 32, PropModeReplace, reinterpret_cast<unsigned char*>(&desktop), 1);
  XMapWindow(d, desk);
  // The backend is given the display name, not this connection. Without the sync it could look
  // before the server has handled the map request.
  XSync(d, False);

  tqv_test::TempDir dir;
  auto file = dir.path() / "wallpaper.json";
  WallpaperHider hider(std::make_shared<XRootWallpaperBackend>(xvfb.display()), [&] { return std::optional(file); });
  tqv_test::LogCapture logs;
  EXPECT_FALSE(hider.hide());
  EXPECT_FALSE(std::filesystem::exists(file));
  EXPECT_EQ(logs.count("tapeta ukryta"), 0u);

  // Once it is gone the root is what shows.
  XUnmapWindow(d, desk);
  // Same reason as after the mapping: the window must be gone on the server before hide() looks
  // again.
  XSync(d, False);
  EXPECT_TRUE(hider.hide());
  hider.restore();
  XCloseDisplay(d);
}

namespace {

// A pixmap of one colour that outlives its client on the server, as a
// wallpaper setter leaves it; not published on the root.
unsigned long lasting_pixmap(const std::string& display, unsigned long rgb) {
  Display* setter = XOpenDisplay(display.c_str());
  Window root = DefaultRootWindow(setter);
  // Smaller than the screen on purpose is no problem: a background pixmap repeats over the window,
  // so the pixel at (10, 10) has its colour.
  Pixmap pixmap = XCreatePixmap(setter, root, 64, 64, DefaultDepth(setter, 0));
  GC gc = XCreateGC(setter, pixmap, 0, nullptr);
  XSetForeground(setter, gc, rgb);
  XFillRectangle(setter, pixmap, gc, 0, 0, 64, 64);
  XFreeGC(setter, gc);
  XSetCloseDownMode(setter, RetainPermanent);
  XCloseDisplay(setter);
  return pixmap;
}

// Puts known values into the settings when constructed; expect_untouched() compares with the same
// values. That check is static because the state lies in the process's settings, not in the
// object. Construct it after the schema check.
struct GnomeWallpaper {
  GnomeWallpaper() {
    gsettings_set("picture-uri", "file:///gnome.png");
    gsettings_set("picture-uri-dark", "file:///gnome.png");
    gsettings_set("primary-color", "#123456");
  }
  static void expect_untouched() {
    EXPECT_EQ(gsettings_get("picture-uri"), "file:///gnome.png");
    EXPECT_EQ(gsettings_get("picture-uri-dark"), "file:///gnome.png");
    EXPECT_EQ(gsettings_get("primary-color"), "#123456");
  }
};

}  // namespace

// A bare X session saved a root pixmap, and the next start is on GNOME: the
// record goes back to the root window that made it, or is dropped when its
// pixmap is gone; GNOME's settings are never written from it.
TEST(WallpaperAcrossDesktops, ARootPixmapLeftForGnomeGoesBackToTheRootWindowAtStart) {
  ASSERT_TRUE(kMemorySettings);
  if (!GSettingsWallpaperBackend::available()) GTEST_SKIP() << "org.gnome.desktop.background not installed";
  tqv_test::Xvfb xvfb(320, 240);
  if (!xvfb.ok()) GTEST_SKIP() << "Xvfb not available";
  // DISPLAY is needed as well: restore_wallpaper_at_start takes just the file, so the root window
  // has to be found through the environment.
  Env env{{"XDG_CURRENT_DESKTOP", "GNOME"}, {"DISPLAY", xvfb.display().c_str()}};
  Display* d = XOpenDisplay(xvfb.display().c_str());
  const unsigned long live = lasting_pixmap(xvfb.display(), 0x00FF00);
  struct Row {
    const char* name;
    unsigned long pixmap;
    bool back;  // the root shows it again; else the record is dropped
  };
  for (const Row& row : {Row{"a pixmap the server still has", live, true}, Row{"a pixmap that is gone", 0x7fff001, false}}) {
    SCOPED_TRACE(row.name);
    GnomeWallpaper gnome;
    tqv_test::TempDir dir;
    auto file = dir.path() / "wallpaper.json";
    const std::string saved = fmt::format("x11-pixmap:0x{:x}", row.pixmap);
    // Colour 255 would show up as #ff0000 if it reached GNOME's settings, where expect_untouched()
    // wants #123456.
    tqv_test::write_file(file, fmt::format(R"({{"wallpaper":"{}","color":255}})", saved));
    tqv_test::LogCapture logs;
    restore_wallpaper_at_start(file);
    EXPECT_FALSE(std::filesystem::exists(file));
    gnome.expect_untouched();
    if (row.back) {
      EXPECT_EQ(root_pixmap_property(d), live);
      EXPECT_EQ(root_pixel(d, 10, 10), 0x00FF00u);
      EXPECT_EQ(logs.count(tqv_core::log::Level::Info, "tapeta przywrocona"), 1u);
    } else {
      EXPECT_EQ(logs.count(tqv_core::log::Level::Warn, "tapeta: " + saved + " nie istnieje - zapis porzucony"), 1u);
    }
    // Neither outcome may promise another try at the next start, since the record is gone in both.
    EXPECT_EQ(logs.count("sprobuje przy nastepnym starcie"), 0u);
  }
  XCloseDisplay(d);
}

// A session's hiding finds the record another kind of desktop left: that
// desktop's wallpaper is put back (or the record dropped) by the backend that
// saved it, and then this desktop's wallpaper is really hidden, never merely
// reported hidden.
TEST(WallpaperAcrossDesktops, AHideOverARecordOfAnotherDesktopHidesThisOne) {
  ASSERT_TRUE(kMemorySettings);
  if (!GSettingsWallpaperBackend::available()) GTEST_SKIP() << "org.gnome.desktop.background not installed";
  tqv_test::Xvfb xvfb(320, 240);
  if (!xvfb.ok()) GTEST_SKIP() << "Xvfb not available";
  // Kept open over both blocks to read the root; the blocks also share one record file, which each
  // must leave removed.
  Display* d = XOpenDisplay(xvfb.display().c_str());
  tqv_test::TempDir dir;
  auto file = dir.path() / "wallpaper.json";
  {
    SCOPED_TRACE("GNOME over a bare X session's root pixmap that is gone");
    Env env{{"XDG_CURRENT_DESKTOP", "GNOME"}};
    GnomeWallpaper gnome;
    tqv_test::write_file(file, R"({"wallpaper":"x11-pixmap:0x7fff001","color":255})");
    tqv_test::LogCapture logs;
    // The display name is passed in, so DISPLAY need not be set here: the GNOME backend still has
    // to reach the root window for the foreign record.
    WallpaperHider hider(make_wallpaper_backend(xvfb.display()), [&] { return std::optional(file); });
    ASSERT_TRUE(hider.hide());
    EXPECT_EQ(logs.count(tqv_core::log::Level::Warn, "tapeta: x11-pixmap:0x7fff001 nie istnieje - zapis porzucony"), 1u);
    EXPECT_EQ(gsettings_get("picture-uri"), "");
    EXPECT_EQ(gsettings_get("primary-color"), "#202124");
    // The record now describes GNOME's own wallpaper; nothing of the dropped one, neither its id
    // nor its colour 255, is carried over.
    EXPECT_EQ(Saved::from_str(tqv_test::read_file(file)), (Saved{"file:///gnome.png", colorref(0x12, 0x34, 0x56)}));
    hider.restore();
    gnome.expect_untouched();
    EXPECT_FALSE(std::filesystem::exists(file));
  }
  {
    SCOPED_TRACE("a bare X session over GNOME's record");
    Env env{{"XDG_CURRENT_DESKTOP", "XFCE"}};
    gsettings_set("picture-uri", "");
    // 1193046 is 0x123456 as a colorref, so red is 0x56 and the setting below reads #563412.
    tqv_test::write_file(file, R"({"wallpaper":"file:///gnome.png","color":1193046})");
    WallpaperHider hider(make_wallpaper_backend(xvfb.display()), [&] { return std::optional(file); });
    ASSERT_TRUE(hider.hide());
    EXPECT_EQ(gsettings_get("picture-uri"), "file:///gnome.png") << "GNOME's wallpaper is back in its settings";
    EXPECT_EQ(gsettings_get("primary-color"), "#563412");
    EXPECT_EQ(root_pixel(d, 10, 10), 0x202124u) << "and the root is hidden";
    // A root without a published pixmap is saved as id 0x0 and not as an empty text, so the record
    // still tells which kind of desktop made it.
    EXPECT_EQ(Saved::from_str(tqv_test::read_file(file)), (Saved{"x11-pixmap:0x0", 0}));
    hider.restore();
    EXPECT_FALSE(std::filesystem::exists(file));
  }
  XCloseDisplay(d);
}

// A bare X desktop that shows no picture saves a record of its own kind too:
// a GNOME start after it leaves GNOME's picture and colour alone.
TEST(WallpaperAcrossDesktops, ABareXDesktopWithoutPictureLeavesARecordGnomeNeverTakes) {
  ASSERT_TRUE(kMemorySettings);
  if (!GSettingsWallpaperBackend::available()) GTEST_SKIP() << "org.gnome.desktop.background not installed";
  tqv_test::Xvfb xvfb(320, 240);
  if (!xvfb.ok()) GTEST_SKIP() << "Xvfb not available";
  Display* d = XOpenDisplay(xvfb.display().c_str());
  tqv_test::TempDir dir;
  auto file = dir.path() / "wallpaper.json";
  {
    // The block ends without restore(), which stands for the crash: the record stays for the start
    // on GNOME.
    Env env{{"XDG_CURRENT_DESKTOP", "XFCE"}};
    WallpaperHider hider(make_wallpaper_backend(xvfb.display()), [&] { return std::optional(file); });
    ASSERT_TRUE(hider.hide());
    ASSERT_EQ(root_pixel(d, 10, 10), 0x202124u);
  }
  // The session crashed; the next start is on GNOME.
  Env env{{"XDG_CURRENT_DESKTOP", "GNOME"}, {"DISPLAY", xvfb.display().c_str()}};
  GnomeWallpaper gnome;
  // GNOME is the current desktop, yet the x11-pixmap prefix sends the record to the root window,
  // reached through DISPLAY.
  restore_wallpaper_at_start(file);
  gnome.expect_untouched();
  EXPECT_FALSE(std::filesystem::exists(file));
  EXPECT_EQ(root_pixel(d, 10, 10), 0u) << "the root's black is back";
  // Id 0x0 means there was no picture, so restoring brings back the colour and publishes no
  // pixmap.
  EXPECT_FALSE(root_pixmap_property(d));
  XCloseDisplay(d);
}
