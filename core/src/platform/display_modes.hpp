// Display modes: listing, a temporary change for a viewer and putting the
// display's own mode back, also after a crash through display-restore.json.
// The system calls are the layer's (ModeBackend); the order of steps, the
// restore record and the log lines are here.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/display_info.hpp"
#include "platform/displays.hpp"

namespace tqv_core::platform {

class ModeBackend {
 public:
  virtual ~ModeBackend() = default;
  virtual std::optional<DisplayMode> current_mode(const std::string& device) = 0;
  // Every mode the display offers, in any order, duplicates allowed.
  virtual std::vector<DisplayMode> list_modes(const std::string& device) = 0;
  // Applies a temporary mode; 0 on success, otherwise the layer's code.
  // With letterbox the picture keeps its proportions with bars around it.
  virtual int change_mode(const std::string& device, const DisplayMode& mode, bool letterbox) = 0;
  // Returns the display to its own mode (the one recorded before the first
  // change, when known); 0 on success.
  virtual int restore_mode(const std::string& device, const std::optional<DisplayMode>& original) = 0;
};

// One entry of display-restore.json: the device name and, because the X
// server keeps no stored mode of its own, the mode it had before this
// program changed it. Written as "name" or "name@WxH".
struct RestoreEntry {
  std::string device;
  std::optional<DisplayMode> original;
  bool operator==(const RestoreEntry&) const = default;
};
std::string restore_entry_text(const RestoreEntry& entry);
RestoreEntry parse_restore_entry(const std::string& text);

// The restore record; without a state directory it does nothing.
class DisplayRestoreFile {
 public:
  explicit DisplayRestoreFile(std::optional<std::filesystem::path> file);
  std::vector<RestoreEntry> entries() const;
  // Replaces the device's entries by one at the end. A device already listed
  // keeps the original mode recorded first, so a second change still puts
  // the real original back.
  void add(const std::string& device, std::optional<DisplayMode> original);
  void remove(const std::string& device);

 private:
  std::optional<std::filesystem::path> file_;
};

// The best mode for a viewer asking for rw x rh on a display whose own size
// is ow x oh; none when the request is not smaller or nothing fits.
std::optional<DisplayMode> best_display_mode(const std::vector<DisplayMode>& modes, uint32_t rw, uint32_t rh,
                                             uint32_t ow, uint32_t oh);

// |aspect(w,h) / aspect(cw,ch) - 1|
double mode_deviation(uint32_t w, uint32_t h, uint32_t cw, uint32_t ch);

class DisplayModes {
 public:
  DisplayModes(DisplayCache& cache, ModeBackend& backend, DisplayRestoreFile restore);

  std::vector<DisplayMode> modes(uint32_t index);
  std::expected<void, std::string> set_mode(uint32_t index, uint32_t width, uint32_t height);
  void restore(uint32_t index);
  // Puts one device back. Its record entry goes once the mode is back, or
  // when the display is no longer attached; a failed restore keeps it (and
  // says why), so that the next start tries again. True when it is back.
  bool restore_stored_mode(const std::string& device);
  // Every device still listed in the record, in record order.
  void restore_all_listed();

 private:
  DisplayCache& cache_;
  ModeBackend& backend_;
  DisplayRestoreFile restore_;
};

}  // namespace tqv_core::platform
