/*
 * Works out whether the host's screen is locked or its monitor is off. The lock state comes from
 * logind over a private D-Bus connection: connect, find the session's object path, then read its
 * LockedHint. The power state comes from DPMS on an X connection. Both sources connect on first
 * use, keep the connection for later calls and serialise callers with their own mutex, while the
 * probe combines the two answers through callbacks.
 */
#include "platform/x11/screen_state_x11.hpp"

#include <unistd.h>

#include <cstdlib>

#include <X11/Xlib.h>
#include <X11/extensions/dpms.h>
#include <gio/gio.h>

#include "log/log.hpp"

namespace tqv_core::platform::x11 {
namespace {

constexpr const char* kTarget = "tqv_core::hoststate";
// Applies to each D-Bus call separately. A first locked() without a session id can make four calls
// in a row, so it may wait about four times this long.
constexpr int kCallTimeoutMs = 1000;
constexpr const char* kLogind = "org.freedesktop.login1";

struct ErrorFree {
  void operator()(GError* e) const { g_error_free(e); }
};
using ErrorPtr = std::unique_ptr<GError, ErrorFree>;
struct VariantUnref {
  void operator()(GVariant* v) const { g_variant_unref(v); }
};
using VariantPtr = std::unique_ptr<GVariant, VariantUnref>;

}  // namespace

std::optional<HostScreenState> combine_screen_state(bool locked, DisplayPower power) {
  if (locked) return HostScreenState::Locked;
  if (power == DisplayPower::Off) return HostScreenState::DisplayOff;
  return std::nullopt;
}

LogindLockState::LogindLockState(std::string bus_address, std::string session_id)
    : bus_address_(std::move(bus_address)), session_id_(std::move(session_id)) {
  if (session_id_.empty()) {
    if (const char* env = std::getenv("XDG_SESSION_ID")) session_id_ = env;
  }
}

LogindLockState::~LogindLockState() { drop_connection(); }

// The session path is forgotten together with the bus, so the next connection looks it up afresh.
// The caller holds mutex_, except in the destructor.
void LogindLockState::drop_connection() {
  if (bus_) g_object_unref(bus_);
  bus_ = nullptr;
  session_path_.clear();
}

GDBusConnection* LogindLockState::connection() {
  if (bus_ && g_dbus_connection_is_closed(bus_)) drop_connection();
  if (bus_) return bus_;
  GError* raw = nullptr;
  std::string address = bus_address_;
  if (address.empty()) {
    // On failure this sets raw and leaves address empty, which skips the connect below. That
    // matters because GLib expects an empty error slot on each call, and raw is shared by both.
    gchar* a = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, &raw);
    if (a) {
      address = a;
      g_free(a);
    }
  }
  if (!address.empty()) {
    // A connection of our own, so that nothing else in the process can close it.
    bus_ = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &raw);
  }
  ErrorPtr error(raw);
  // reported_ is shared with session_path(), so one object logs at most one of the two messages,
  // once, however often it is polled.
  if (!bus_ && !reported_) {
    reported_ = true;
    TQV_DEBUG(kTarget, "stan ekranu: brak magistrali systemowej ({})", error ? error->message : "brak adresu");
  }
  return bus_;
}

namespace {

// A method of logind's manager answering one object path.
std::optional<std::string> manager_path(GDBusConnection* bus, const char* method, GVariant* args, std::string& error) {
  GError* raw = nullptr;
  VariantPtr reply(g_dbus_connection_call_sync(bus, kLogind, "/org/freedesktop/login1",
                                               "org.freedesktop.login1.Manager", method, args,
                                               G_VARIANT_TYPE("(o)"), G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs,
                                               nullptr, &raw));
  ErrorPtr e(raw);
  if (!reply) {
    error = e ? e->message : method;
    return std::nullopt;
  }
  const gchar* path = nullptr;
  g_variant_get(reply.get(), "(&o)", &path);
  // The "&o" format lends a pointer into reply, so the text is copied before reply is released.
  return std::string(path);
}

// One property of a logind object (org.freedesktop.DBus.Properties.Get),
// unwrapped from its variant; none on a failed call, with `error` set.
VariantPtr logind_property(GDBusConnection* bus, const char* path, const char* iface, const char* name,
                           std::string& error) {
  GError* raw = nullptr;
  VariantPtr reply(g_dbus_connection_call_sync(bus, kLogind, path, "org.freedesktop.DBus.Properties", "Get",
                                               g_variant_new("(ss)", iface, name), G_VARIANT_TYPE("(v)"),
                                               G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &raw));
  ErrorPtr e(raw);
  if (!reply) {
    error = e ? e->message : name;
    return nullptr;
  }
  GVariant* inner = nullptr;
  // Unlike a borrowed string, "v" hands out a reference of its own, so inner outlives reply and
  // the returned pointer has to release it.
  g_variant_get(reply.get(), "(v)", &inner);
  return VariantPtr(inner);
}

// The graphical session logind names for this user ("Display" of the user
// object); none when the user has none ("/").
std::optional<std::string> display_session(GDBusConnection* bus, std::string& error) {
  auto user = manager_path(bus, "GetUser", g_variant_new("(u)", static_cast<guint32>(getuid())), error);
  if (!user) return std::nullopt;
  VariantPtr value = logind_property(bus, user->c_str(), "org.freedesktop.login1.User", "Display", error);
  if (!value) return std::nullopt;
  // g_variant_get needs a matching type, so a value of another shape is turned into an error
  // first.
  if (!g_variant_is_of_type(value.get(), G_VARIANT_TYPE("(so)"))) {
    error = "Display";
    return std::nullopt;
  }
  const gchar* path = nullptr;
  g_variant_get(value.get(), "(&s&o)", nullptr, &path);
  if (!path || std::string_view(path) == "/") {
    error = "brak sesji graficznej uzytkownika";
    return std::nullopt;
  }
  return std::string(path);
}

}  // namespace

// Resolves the session once and serves it from session_path_ until a failed property read or a
// dropped connection clears it. A given session id is final: when logind does not know it, there
// is no fall back to the process or the user.
std::optional<std::string> LogindLockState::session_path(GDBusConnection* bus) {
  if (!session_path_.empty()) return session_path_;
  std::string error;
  std::optional<std::string> path;
  if (!session_id_.empty()) {
    path = manager_path(bus, "GetSession", g_variant_new("(s)", session_id_.c_str()), error);
  } else {
    // Started by a user service (the background timer), the process belongs
    // to no session; the user's graphical session is the screen it shows.
    path = manager_path(bus, "GetSessionByPID", g_variant_new("(u)", static_cast<guint32>(getpid())), error);
    // A failure here overwrites the error of the first lookup, so the log names the last attempt.
    if (!path) path = display_session(bus, error);
  }
  if (!path) {
    if (!reported_) {
      reported_ = true;
      TQV_DEBUG(kTarget, "stan ekranu: brak sesji logind ({})", error);
    }
    return std::nullopt;
  }
  session_path_ = *path;
  return session_path_;
}

// The mutex is held through the D-Bus calls, so a second caller waits for the first one's answer
// or timeout. A missing hint or one that is not a boolean counts as not locked.
bool LogindLockState::locked() {
  std::lock_guard lock(mutex_);
  GDBusConnection* bus = connection();
  if (!bus) return false;
  auto path = session_path(bus);
  if (!path) return false;
  std::string error;
  VariantPtr value = logind_property(bus, path->c_str(), "org.freedesktop.login1.Session", "LockedHint", error);
  if (!value) {
    // The session may have gone; look it up again next time.
    session_path_.clear();
    return false;
  }
  return g_variant_is_of_type(value.get(), G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(value.get());
}

DpmsPowerState::DpmsPowerState(std::string display_name) : display_name_(std::move(display_name)) {}

DisplayPower DpmsPowerState::power() {
  std::lock_guard lock(mutex_);
  // A failed open leaves x_ empty, so the next call tries again.
  if (!x_) x_ = open_x_display(display_name_);
  if (!x_) return DisplayPower::Unknown;
  Display* d = x_.get();
  int event_base = 0, error_base = 0;
  if (!DPMSQueryExtension(d, &event_base, &error_base) || !DPMSCapable(d)) return DisplayPower::Unknown;
  CARD16 level = 0;
  BOOL enabled = False;
  // With DPMS disabled the level is not used, and the result is Unknown rather than On.
  if (!DPMSInfo(d, &level, &enabled) || !enabled) return DisplayPower::Unknown;
  switch (level) {
    case DPMSModeOn: return DisplayPower::On;
    case DPMSModeStandby:
    // Standby and suspend both become Dimmed, for which combine_screen_state() reports nothing;
    // only DPMSModeOff leads to DisplayOff.
    case DPMSModeSuspend: return DisplayPower::Dimmed;
    case DPMSModeOff: return DisplayPower::Off;
  }
  return DisplayPower::Unknown;
}

X11ScreenState::X11ScreenState(std::function<bool()> locked, std::function<DisplayPower()> power)
    : locked_(std::move(locked)), power_(std::move(power)) {}

// Either callback may be empty: without locked_ the screen counts as unlocked, without power_ the
// power is Unknown.
std::optional<HostScreenState> X11ScreenState::probe() const {
  bool locked = locked_ && locked_();
  // The lock wins, so the monitor is not asked about then.
  return combine_screen_state(locked, locked || !power_ ? DisplayPower::Unknown : power_());
}

}  // namespace tqv_core::platform::x11
