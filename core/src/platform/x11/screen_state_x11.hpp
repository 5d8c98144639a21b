// The host screen state on Linux: "locked" from logind's LockedHint of this
// session, "display_off" from the X server's DPMS level. A secure desktop
// ("uac") has no counterpart here and is never reported.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/host_screen_state.hpp"
#include "platform/x11/x_display.hpp"

typedef struct _GDBusConnection GDBusConnection;

namespace tqv_core::platform::x11 {

enum class DisplayPower { Unknown, On, Dimmed, Off };

// Locked wins over everything; only a monitor that is off (not dimmed, not
// unknown) gives "display_off".
std::optional<HostScreenState> combine_screen_state(bool locked, DisplayPower power);

// Asks logind over D-Bus whether this session is locked. Any failure (no
// bus, no logind, no session) answers "not locked".
class LogindLockState {
 public:
  // bus_address "" means the system bus; session_id "" means
  // $XDG_SESSION_ID, else the session of this process, else the user's
  // graphical session (a process started by a user service has none of its own).
  explicit LogindLockState(std::string bus_address = "", std::string session_id = "");
  ~LogindLockState();
  LogindLockState(const LogindLockState&) = delete;
  LogindLockState& operator=(const LogindLockState&) = delete;

  bool locked();

 private:
  GDBusConnection* connection();
  std::optional<std::string> session_path(GDBusConnection* bus);
  void drop_connection();

  std::string bus_address_;
  std::string session_id_;
  std::mutex mutex_;
  GDBusConnection* bus_ = nullptr;  // owned; released in drop_connection
  std::string session_path_;
  bool reported_ = false;
};

// The DPMS power level of the X server's monitor.
class DpmsPowerState {
 public:
  explicit DpmsPowerState(std::string display_name = "");
  DisplayPower power();

 private:
  std::string display_name_;
  std::mutex mutex_;
  XDisplayPtr x_;
};

class X11ScreenState {
 public:
  X11ScreenState(std::function<bool()> locked, std::function<DisplayPower()> power);
  std::optional<HostScreenState> probe() const;

 private:
  std::function<bool()> locked_;
  std::function<DisplayPower()> power_;
};

}  // namespace tqv_core::platform::x11
