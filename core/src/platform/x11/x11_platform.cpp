/*
 * Joins the X11 pieces into one Platform, mostly by forwarding each call to the member that does
 * the work. Display indexes are resolved through one shared cache, which capture, input, the
 * window probe and mode changes rely on, and displays() refreshes it. Each capture gets a backend
 * with a connection of its own. The functions at the end put back recorded display modes without
 * building a whole platform.
 */
#include "platform/x11/x11_platform.hpp"

#include <cstdlib>

#include "diag/diag_report.hpp"
#include "log/log.hpp"
#include "platform/capture/capture_thread.hpp"
#include "startup/core_init.hpp"

namespace tqv_core::platform::x11 {

namespace {

constexpr const char* kTarget = "tqv_core::platform";

// A path given explicitly wins, even when the default file is switched off. With neither, no path
// is returned.
std::optional<std::filesystem::path> restore_file(const X11PlatformOptions& o) {
  if (o.display_restore_file) return o.display_restore_file;
  if (o.use_default_restore_file) return startup::display_restore_path();
  return std::nullopt;
}

// The returned function keeps a reference to the backend, which must therefore outlive it. Sorting
// here gives displays() and the cache's own lookups the same order, so an index means the same
// monitor in both.
Enumerator sorted(XModeBackend& backend) {
  return [&backend] {
    auto list = backend.enumerate();
    sort_displays(list);
    return list;
  };
}

}  // namespace

// The order of these members matters: the later ones read options_ and clock_, and the cache and
// the modes refer to modes_backend_. The cache's clock function holds its own share of the clock.
X11Platform::X11Platform(X11PlatformOptions options)
    : options_(std::move(options)),
      clock_(options_.clock ? options_.clock : std::make_shared<RealCaptureClock>()),
      modes_backend_(options_.display_name),
      cache_(sorted(modes_backend_), [clock = clock_] { return clock->now(); }),
      modes_(cache_, modes_backend_, DisplayRestoreFile(restore_file(options_))),
      clipboard_(options_.clipboard) {
  auto count = displays().size();  // also fills the display cache
  // The display opened: the one given, else DISPLAY's.
  const char* env_display = std::getenv("DISPLAY");
  const std::string name = !options_.display_name.empty() ? options_.display_name
                           : env_display                  ? std::string(env_display)
                                                          : std::string("(brak DISPLAY)");
  TQV_INFO(kTarget, "X11: ekran {}, monitorow: {}", name, count);
}

X11Platform::~X11Platform() = default;

std::optional<DisplayInfo> X11Platform::display_by_index(uint32_t index) { return cache_.lookup(index); }

std::vector<ScreenInfo> X11Platform::displays() {
  auto list = cache_.enumerate()();
  auto infos = screen_infos(list);
  // Storing the fresh list makes later index lookups agree with what the caller was just shown.
  // The infos are built first because the list is moved away here.
  cache_.store(std::move(list), clock_->now());
  return infos;
}

// Enumerates afresh as well, but leaves the cache as it was.
std::optional<ScreenInfo> X11Platform::all_displays() { return all_displays_info(cache_.enumerate()()); }

std::expected<std::unique_ptr<CaptureHandle>, std::string> X11Platform::start_capture(uint32_t display, uint32_t fps,
                                                                                       uint32_t max_width,
                                                                                       FrameCallback on_frame) {
  auto info = cache_.lookup(display);
  if (!info) return std::unexpected(std::string("no display"));
  // The backend opens its connection on first use, so creating it here does not yet contact the X
  // server. The display's description is copied into the parameters, and later cache refreshes do
  // not alter it.
  auto backend = std::make_unique<XCaptureBackend>(options_.display_name, options_.duplication_fault);
  return start_capture_thread(std::move(backend), clock_, CaptureParams{*info, fps, max_width, std::move(on_frame)});
}

std::vector<std::string> X11Platform::missing_permissions() { return {}; }

std::vector<DisplayMode> X11Platform::display_modes(uint32_t display) { return modes_.modes(display); }

Status X11Platform::set_display_mode(uint32_t display, uint32_t width, uint32_t height) {
  return modes_.set_mode(display, width, height);
}

void X11Platform::restore_display_mode(uint32_t display) { modes_.restore(display); }

bool X11Platform::cad_supported() { return false; }

Status X11Platform::unsupported_action() { return std::unexpected(std::string("unsupported")); }

std::optional<std::string> X11Platform::clipboard_text() { return clipboard_.text(); }
void X11Platform::set_clipboard_text(const std::string& text) { clipboard_.set_text(text); }
std::optional<ClipboardImage> X11Platform::clipboard_image() { return clipboard_.image(); }
void X11Platform::set_clipboard_image_shared(std::shared_ptr<const ClipboardImage> image) {
  clipboard_.set_image_shared(std::move(image));
}
std::shared_ptr<const ClipboardImage> X11Platform::clipboard_image_shared() { return clipboard_.image_shared(); }
void X11Platform::set_clipboard_image(uint32_t width, uint32_t height, std::span<const uint8_t> rgba) {
  clipboard_.set_image(width, height, rgba);
}
std::vector<std::filesystem::path> X11Platform::clipboard_files() { return clipboard_.files(); }
void X11Platform::set_clipboard_files(const std::vector<std::filesystem::path>& paths) { clipboard_.set_files(paths); }
std::optional<std::uint64_t> X11Platform::clipboard_takes() { return clipboard_.foreign_takes(); }

// ---- input, window probe, screen state, wallpaper, diagnostics ----

void X11Platform::inject(uint32_t display, const InputEvent& event) { input_.inject(display, event); }

WindowProbe X11Platform::probe_window(uint32_t display, const InputEvent& event) {
  return probe_.probe(display, event);
}

Status X11Platform::hide_wallpaper() { return wallpaper_.hide(); }

void X11Platform::restore_wallpaper() { wallpaper_.restore(); }

std::optional<HostScreenState> X11Platform::host_state() {
  // The state object lives just for this call, so its lambdas, which point back into this
  // platform, cannot outlast the members they ask.
  return X11ScreenState([this] { return lock_state_.locked(); }, [this] { return power_state_.power(); }).probe();
}

void X11Platform::wake_display() { input_.wake_display(); }

// The report reads /proc, /sys and two helper programs; nothing of X.
DiagReport X11Platform::diagnostics() { return diag::build_diag_report(); }

// ---- end of the pieces wired in separately ----

void restore_display_modes_at_start(const std::string& display_name) {
  if (auto file = startup::display_restore_path()) restore_display_modes_from(*file, display_name);
}

void restore_display_modes_from(const std::filesystem::path& file, const std::string& display_name) {
  DisplayRestoreFile record(file);
  // An empty record returns before any connection to the X server is opened.
  if (record.entries().empty()) return;
  XModeBackend backend(display_name);
  // Declared after the backend because its enumerator refers to it; the reverse order of
  // destruction then keeps that reference valid.
  DisplayCache cache(sorted(backend), [] { return std::chrono::steady_clock::now(); });
  if (backend.enumerate().empty()) {
    // Without a display nothing can be put back; the record waits for a
    // start that has one.
    TQV_WARN(kTarget, "X11: brak ekranu, tryby monitorow nie przywrocone");
    return;
  }
  // The record is moved into a temporary DisplayModes, which carries out the restoring and is gone
  // when the statement ends.
  DisplayModes(cache, backend, std::move(record)).restore_all_listed();
}

}  // namespace tqv_core::platform::x11
