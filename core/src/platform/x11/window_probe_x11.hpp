// Which top-level window a remote input event would reach on X11 and whose
// process it belongs to: this program's own (withheld), or one of root or
// another user while this process runs as an ordinary user.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "platform/input_event.hpp"
#include "platform/window_probe.hpp"
#include "platform/x11/input_x11.hpp"
#include "platform/x11/x_display.hpp"

namespace tqv_core::platform::x11 {

struct WindowInfo {
  std::string title;  // at most 128 characters
  uint32_t pid = 0;
  bool elevated = false;
};

// The owner (uid) of /proc/<pid>; none when it cannot be read.
std::optional<uid_t> proc_owner(uint32_t pid);

struct ProcessIdentity {
  uint32_t pid = 0;
  uid_t uid = 0;
  bool elevated = false;  // running as root
  static ProcessIdentity current();
};

class X11WindowProbe {
 public:
  using OwnerLookup = std::function<std::optional<uid_t>(uint32_t pid)>;
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  // The pointer's position on the root window; none when it cannot be read.
  using PointerLookup = std::function<std::optional<std::pair<int, int>>()>;

  // Without a pointer lookup, clicks and wheel turns are judged where this
  // probe's own connection sees the pointer.
  X11WindowProbe(std::string display_name, DisplayLookup lookup, ProcessIdentity self = ProcessIdentity::current(),
                 OwnerLookup owner = proc_owner, Clock clock = [] { return std::chrono::steady_clock::now(); },
                 PointerLookup pointer = {});

  WindowProbe probe(uint32_t display, const InputEvent& event);

 private:
  // The client window (the one with WM_STATE) of the top-level window that
  // holds `window`, and its facts; none for no window, an unmapped one or
  // one without a pid. Caller holds x_mutex_.
  std::optional<WindowInfo> window_info(unsigned long window);
  std::optional<WindowInfo> read_window_info(unsigned long window);

  _XDisplay* connection();
  bool elevated_pid(uint32_t pid);

  std::string display_name_;
  DisplayLookup lookup_;
  ProcessIdentity self_;
  OwnerLookup owner_;
  Clock clock_;
  PointerLookup pointer_;
  std::mutex x_mutex_;
  XDisplayPtr x_;
  // Window -> (its pid and title, or none; time read), under x_mutex_. A
  // stream of pointer moves over one window then costs one round trip each
  // instead of eight; a quarter second is too short to matter for a window
  // that changes owner or title.
  static constexpr std::chrono::milliseconds kFactsTtl{250};
  static constexpr size_t kFactsKept = 64;
  std::map<unsigned long, std::pair<std::optional<WindowInfo>, std::chrono::steady_clock::time_point>> facts_;
  // pid -> (elevated, time of the check); trusted for 10 s.
  std::mutex cache_mutex_;
  std::map<uint32_t, std::pair<bool, std::chrono::steady_clock::time_point>> cache_;
};

}  // namespace tqv_core::platform::x11
