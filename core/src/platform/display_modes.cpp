/*
 * Changes a display's mode for a while and keeps a record on disk for undoing it. set_mode writes
 * the record entry before it touches the display, and restore_stored_mode reads the entry back,
 * asks the backend for the old mode and drops the entry when it is no longer needed. The record is
 * read and rewritten as a whole on each change, with no lock here, so callers must not change it
 * from two threads at once. Scoring and comparing modes are plain functions without state.
 */
#include "platform/display_modes.hpp"

#include <algorithm>
#include <cmath>
#include "log/log.hpp"
#include "state/display_restore.hpp"

namespace tqv_core::platform {

namespace {
constexpr const char* kTarget = "tqv_core::platform";

// At most nine digits, so the largest value, 999999999, fits in 32 bits and stoul cannot throw.
// Signs and spaces are refused as well.
std::optional<uint32_t> parse_u32(const std::string& s) {
  if (s.empty() || s.size() > 9 || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  return static_cast<uint32_t>(std::stoul(s));
}

// The file is the state area's list of strings; each entry is a device
// name, with the original mode behind "@" when it is known.
std::vector<std::string> read_names(const std::filesystem::path& file) { return state::read_display_restore(file); }

void write_names(const std::filesystem::path& file, const std::vector<std::string>& names) {
  state::write_display_restore(file, names);
}
}  // namespace

std::string restore_entry_text(const RestoreEntry& e) {
  if (!e.original) return e.device;
  return e.device + "@" + std::to_string(e.original->width) + "x" + std::to_string(e.original->height);
}

RestoreEntry parse_restore_entry(const std::string& text) {
  // The last "@" separates the size, so a name may contain one itself: "A@B@1920x1080" gives "A@B"
  // and 1920x1080.
  auto at = text.rfind('@');
  if (at != std::string::npos) {
    auto size = text.substr(at + 1);
    auto x = size.find('x');
    if (x != std::string::npos) {
      auto w = parse_u32(size.substr(0, x));
      auto h = parse_u32(size.substr(x + 1));
      if (w && h) return {text.substr(0, at), DisplayMode{*w, *h}};
    }
  }
  // Text without a valid size at its end is taken whole as the device name, so the entry is still
  // kept.
  return {text, std::nullopt};
}

DisplayRestoreFile::DisplayRestoreFile(std::optional<std::filesystem::path> file) : file_(std::move(file)) {}

std::vector<RestoreEntry> DisplayRestoreFile::entries() const {
  std::vector<RestoreEntry> out;
  if (!file_) return out;
  for (const auto& n : read_names(*file_)) out.push_back(parse_restore_entry(n));
  return out;
}

void DisplayRestoreFile::add(const std::string& device, std::optional<DisplayMode> original) {
  if (!file_) return;
  auto list = entries();
  // This has to run before the erase below, which removes the entry holding the first original.
  for (const auto& e : list)
    if (e.device == device && e.original) original = e.original;
  std::erase_if(list, [&](const RestoreEntry& e) { return e.device == device; });
  list.push_back({device, original});
  std::vector<std::string> names;
  for (const auto& e : list) names.push_back(restore_entry_text(e));
  write_names(*file_, names);
}

void DisplayRestoreFile::remove(const std::string& device) {
  if (!file_) return;
  auto list = entries();
  std::erase_if(list, [&](const RestoreEntry& e) { return e.device == device; });
  std::vector<std::string> names;
  for (const auto& e : list) names.push_back(restore_entry_text(e));
  write_names(*file_, names);
}

// 1280x800 against 1920x1080 is 1.6 / 1.778 - 1, so about 0.1, while 1280x720 gives 0. Heights of
// zero count as 1 to avoid dividing by them.
double mode_deviation(uint32_t w, uint32_t h, uint32_t cw, uint32_t ch) {
  double a = double(w) / double(std::max<uint32_t>(h, 1));
  double c = double(cw) / double(std::max<uint32_t>(ch, 1));
  return std::fabs(a / c - 1.0);
}

std::optional<DisplayMode> best_display_mode(const std::vector<DisplayMode>& modes, uint32_t rw, uint32_t rh,
                                             uint32_t ow, uint32_t oh) {
  if (rw >= ow && rh >= oh) return std::nullopt;
  double a = double(ow) / double(std::max<uint32_t>(oh, 1));
  std::optional<DisplayMode> best;
  double best_score = -1;
  for (const auto& m : modes) {
    // A mode must fit both the display and the request and be at least 800x600; that floor also
    // keeps the division below away from a zero height.
    if (m.width > ow || m.width > rw || m.height > oh || m.height > rh || m.width < 800 || m.height < 600) continue;
    // Area decides, but proportions more than 5 % off cost 40 %. On a 1920x1080 display, 1280x1024
    // scores 1310720 * 0.6 = 786432 and loses to 1280x720 with 921600.
    double weight = std::fabs((double(m.width) / double(m.height)) / a - 1.0) < 0.05 ? 1.0 : 0.6;
    double score = double(m.width) * double(m.height) * weight;
    if (score >= best_score) {  // of equal scores the later mode wins
      best_score = score;
      best = m;
    }
  }
  return best;
}

DisplayModes::DisplayModes(DisplayCache& cache, ModeBackend& backend, DisplayRestoreFile restore)
    : cache_(cache), backend_(backend), restore_(std::move(restore)) {}

std::vector<DisplayMode> DisplayModes::modes(uint32_t index) {
  auto d = cache_.lookup(index);
  // The "*" entry spans several displays and has no modes of its own.
  if (!d || d->device_name == kAllDisplaysName) return {};
  auto list = backend_.list_modes(d->device_name);
  // unique drops only neighbouring duplicates, so the list has to be sorted first.
  std::sort(list.begin(), list.end(),
            [](const DisplayMode& a, const DisplayMode& b) { return std::tie(a.width, a.height) < std::tie(b.width, b.height); });
  list.erase(std::unique(list.begin(), list.end()), list.end());
  return list;
}

std::expected<void, std::string> DisplayModes::set_mode(uint32_t index, uint32_t width, uint32_t height) {
  auto d = cache_.lookup(index);
  if (!d || d->device_name == kAllDisplaysName) return std::unexpected(std::string("brak monitora"));
  // On a second change this is already the temporary mode; add() then keeps the original it has on
  // record.
  auto current = backend_.current_mode(d->device_name);
  if (!current) return std::unexpected(std::string("EnumDisplaySettings"));

  // Recorded before anything changes, so a crash in between is repaired.
  restore_.add(d->device_name, *current);

  double deviation = mode_deviation(width, height, current->width, current->height);
  DisplayMode wanted{width, height};
  bool done = false;
  // Differing proportions try bars first. If the layer refuses, the plain change below is tried,
  // and only its failure is reported.
  if (deviation > 0.05) {
    int code = backend_.change_mode(d->device_name, wanted, true);
    TQV_INFO(kTarget, "ekran {}: tryb {}x{} z pasami (DMDFO_CENTER): {}", index, width, height, code);
    done = code == 0;
  }
  if (!done) {
    int code = backend_.change_mode(d->device_name, wanted, false);
    if (code != 0) {
      restore_.remove(d->device_name);
      return std::unexpected(fmt::format("ChangeDisplaySettingsEx: {}", code));
    }
  }
  // The new mode alters the display's rectangle, and lookups could otherwise serve the old one for
  // up to 2 s.
  cache_.refresh();
  TQV_INFO(kTarget, "ekran {} ({}): tryb {}x{} (oryginal {}x{}{})", index, d->device_name, width, height,
           current->width, current->height, deviation > 0.05 ? ", inne proporcje" : "");
  return {};
}

void DisplayModes::restore(uint32_t index) {
  auto d = cache_.lookup(index);
  if (!d || d->device_name == kAllDisplaysName) return;
  restore_stored_mode(d->device_name);
  cache_.refresh();
}

bool DisplayModes::restore_stored_mode(const std::string& device) {
  std::optional<DisplayMode> original;
  // Without a recorded size original stays empty, and the backend has to find the display's own
  // mode itself.
  for (const auto& e : restore_.entries())
    if (e.device == device && e.original) original = e.original;
  int code = backend_.restore_mode(device, original);
  // Asks the system directly: the cached list may be out of date, and lookup goes by index, not by
  // name.
  const auto attached = cache_.enumerate()();
  const bool present = std::any_of(attached.begin(), attached.end(),
                                   [&](const DisplayInfo& d) { return d.device_name == device; });
  if (code == 0 || !present) {
    // Back as it was, or a display that is gone: nothing left to put back.
    TQV_INFO(kTarget, "{}: przywrocony tryb oryginalny ({})", device, code);
    restore_.remove(device);
    // A display that is gone loses its entry too but still answers false, since no mode was put
    // back.
    return code == 0;
  }
  // The record stays, so the next start tries again.
  if (original) {
    TQV_WARN(kTarget, "{}: tryb oryginalny nie przywrocony ({}x{}, kod {}) - sprobuje przy nastepnym starcie", device,
             original->width, original->height, code);
  } else {
    TQV_WARN(kTarget, "{}: tryb oryginalny nie przywrocony (kod {}) - sprobuje przy nastepnym starcie", device, code);
  }
  return false;
}

void DisplayModes::restore_all_listed() {
  // entries() returns its own list, so the entries removed from the file during the loop do not
  // disturb it.
  for (const auto& e : restore_.entries()) restore_stored_mode(e.device);
}

}  // namespace tqv_core::platform
