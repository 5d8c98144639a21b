#include <gtest/gtest.h>

#include "platform/x11/screen_state_x11.hpp"
#include "support/scoped_env.hpp"
#include "support/xvfb.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <gio/gio.h>

using namespace tqv_core::platform;
using namespace tqv_core::platform::x11;

namespace {

// A child process of the test, killed when the object goes.
class Child {
 public:
  // The child gets a pipe's write end; "{fd}" in an argument is replaced by
  // its number, and first_line() reads what the child writes there.
  Child(std::vector<std::string> argv, std::vector<std::pair<std::string, std::string>> env = {}) {
    int fds[2];
    if (pipe(fds) != 0) return;
    for (auto& a : argv)
      if (auto at = a.find("{fd}"); at != std::string::npos) a.replace(at, 4, std::to_string(fds[1]));
    pid_ = fork();
    if (pid_ == 0) {
      close(fds[0]);
      int null = open("/dev/null", O_RDWR);
      dup2(null, 1);
      dup2(null, 2);
      for (auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);
      std::vector<char*> args;
      for (auto& a : argv) args.push_back(a.data());
      args.push_back(nullptr);
      execv(args[0], args.data());
      _exit(127);
    }
    close(fds[1]);
    out_ = fds[0];
  }
  ~Child() {
    if (out_ >= 0) close(out_);
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  std::string first_line() {
    std::string line;
    pollfd p{out_, POLLIN, 0};
    while (poll(&p, 1, 10000) > 0) {
      char c;
      if (read(out_, &c, 1) != 1 || c == '\n') break;
      line.push_back(c);
    }
    return line;
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
};

struct BusConnection {
  explicit BusConnection(const std::string& address) {
    bus = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
  }
  ~BusConnection() {
    if (bus) g_object_unref(bus);
  }
  // Calls a method; true when it answered without an error.
  bool call(const char* path, const char* iface, const char* method, GVariant* args) {
    GVariant* r = g_dbus_connection_call_sync(bus, "org.freedesktop.login1", path, iface, method, args, nullptr,
                                              G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    if (r) g_variant_unref(r);
    return r != nullptr;
  }
  bool wait_for_logind() {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      GVariant* r = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "NameHasOwner",
                                                g_variant_new("(s)", "org.freedesktop.login1"), G_VARIANT_TYPE("(b)"),
                                                G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
      gboolean has = FALSE;
      if (r) {
        g_variant_get(r, "(b)", &has);
        g_variant_unref(r);
      }
      if (has) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
  GDBusConnection* bus = nullptr;
};

bool have(const char* path) { return access(path, X_OK) == 0; }

}  // namespace

TEST(ScreenState, CombiningLockAndMonitorPower) {
  using S = std::optional<HostScreenState>;
  struct Case {
    bool locked;
    DisplayPower power;
    S expected;
  };
  const Case cases[] = {
      {false, DisplayPower::On, std::nullopt},
      {false, DisplayPower::Unknown, std::nullopt},
      {false, DisplayPower::Dimmed, std::nullopt},
      {false, DisplayPower::Off, HostScreenState::DisplayOff},
      {true, DisplayPower::Off, HostScreenState::Locked},
      {true, DisplayPower::On, HostScreenState::Locked},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(combine_screen_state(c.locked, c.power), c.expected);
    X11ScreenState state([&] { return c.locked; }, [&] { return c.power; });
    EXPECT_EQ(state.probe(), c.expected);
  }
}

TEST(ScreenState, LockedHintFromLogind) {
  if (!have("/usr/bin/dbus-daemon") || !have("/usr/bin/python3")) GTEST_SKIP() << "dbus-daemon or python3 missing";
  Child daemon({"/usr/bin/dbus-daemon", "--session", "--nofork", "--print-address={fd}"});
  std::string address = daemon.first_line();
  ASSERT_FALSE(address.empty());

  // A bus without logind, and no bus at all: never locked.
  LogindLockState no_logind(address, "c1");
  EXPECT_FALSE(no_logind.locked());
  LogindLockState no_bus("unix:path=/nonexistent/bus", "c1");
  EXPECT_FALSE(no_bus.locked());

  Child logind({"/usr/bin/python3", "-m", "dbusmock", "--template", "logind"}, {{"DBUS_SYSTEM_BUS_ADDRESS", address}});
  BusConnection bus(address);
  ASSERT_TRUE(bus.bus);
  if (!bus.wait_for_logind()) GTEST_SKIP() << "python3-dbusmock did not start";
  ASSERT_TRUE(bus.call("/org/freedesktop/login1", "org.freedesktop.DBus.Mock", "AddSession",
                       g_variant_new("(ssusb)", "c1", "seat0", 1000u, "ania", TRUE)));

  LogindLockState lock(address, "c1");
  EXPECT_FALSE(lock.locked());
  ASSERT_TRUE(bus.call("/org/freedesktop/login1/session/c1", "org.freedesktop.login1.Session", "SetLockedHint",
                       g_variant_new("(b)", TRUE)));
  EXPECT_TRUE(lock.locked());
  X11ScreenState state([&] { return lock.locked(); }, [] { return DisplayPower::Off; });
  EXPECT_EQ(state.probe(), HostScreenState::Locked);
  ASSERT_TRUE(bus.call("/org/freedesktop/login1/session/c1", "org.freedesktop.login1.Session", "SetLockedHint",
                       g_variant_new("(b)", FALSE)));
  EXPECT_FALSE(lock.locked());
  EXPECT_EQ(state.probe(), HostScreenState::DisplayOff);

  // A session logind does not know is not locked.
  LogindLockState unknown(address, "");
  EXPECT_FALSE(unknown.locked());
}

// A host started by a user service has no session of its own: no
// XDG_SESSION_ID, and logind finds no session for its PID. Its lock state
// is then that of the user's graphical session (the user's "Display"); a
// session of its own, when logind names one, still wins.
TEST(ScreenState, LockedHintWithoutASessionOfItsOwn) {
  if (!have("/usr/bin/dbus-daemon") || !have("/usr/bin/python3")) GTEST_SKIP() << "dbus-daemon or python3 missing";
  tqv_test::ScopedEnv env;
  env.unset("XDG_SESSION_ID");
  Child daemon({"/usr/bin/dbus-daemon", "--session", "--nofork", "--print-address={fd}"});
  std::string address = daemon.first_line();
  ASSERT_FALSE(address.empty());
  Child logind({"/usr/bin/python3", "-m", "dbusmock", "--template", "logind"}, {{"DBUS_SYSTEM_BUS_ADDRESS", address}});
  BusConnection bus(address);
  ASSERT_TRUE(bus.bus);
  if (!bus.wait_for_logind()) GTEST_SKIP() << "python3-dbusmock did not start";

  const std::string user = "/org/freedesktop/login1/user/" + std::to_string(getuid());
  // The mock's own GetUser cannot make its answer from the number.
  ASSERT_TRUE(bus.call("/org/freedesktop/login1", "org.freedesktop.DBus.Mock", "AddMethod",
                       g_variant_new("(sssss)", "org.freedesktop.login1.Manager", "GetUser", "u", "o",
                                     "ret = '/org/freedesktop/login1/user/%d' % args[0]")));
  auto add_session = [&](const char* id) {
    return bus.call("/org/freedesktop/login1", "org.freedesktop.DBus.Mock", "AddSession",
                    g_variant_new("(ssusb)", id, "seat0", static_cast<guint32>(getuid()), "ania", TRUE));
  };
  auto set_locked = [&](const char* id, bool locked) {
    return bus.call(("/org/freedesktop/login1/session/" + std::string(id)).c_str(), "org.freedesktop.login1.Session",
                    "SetLockedHint", g_variant_new("(b)", locked));
  };
  auto set_display = [&](const char* id, const std::string& path) {
    return bus.call(user.c_str(), "org.freedesktop.DBus.Properties", "Set",
                    g_variant_new("(ssv)", "org.freedesktop.login1.User", "Display",
                                  g_variant_new("(so)", id, path.c_str())));
  };
  // Each step reads through a new object (nothing looked up before).
  auto locked_now = [&] { return LogindLockState(address, "").locked(); };

  // The graphical session, locked; logind's mock knows no session by PID.
  ASSERT_TRUE(add_session("c2"));
  ASSERT_TRUE(set_locked("c2", true));
  EXPECT_FALSE(locked_now()) << "the user has no graphical session yet (Display is \"/\")";
  ASSERT_TRUE(set_display("c2", "/org/freedesktop/login1/session/c2"));
  EXPECT_TRUE(locked_now()) << "no session of its own: the user's Display session is locked";
  ASSERT_TRUE(set_locked("c2", false));
  EXPECT_FALSE(locked_now()) << "the Display session unlocked";

  // The lookup by PID answers: the process's own session decides.
  ASSERT_TRUE(add_session("c3"));
  ASSERT_TRUE(bus.call("/org/freedesktop/login1", "org.freedesktop.DBus.Mock", "AddMethod",
                       g_variant_new("(sssss)", "org.freedesktop.login1.Manager", "GetSessionByPID", "u", "o",
                                     "ret = '/org/freedesktop/login1/session/c3'")));
  ASSERT_TRUE(set_locked("c2", true));
  EXPECT_FALSE(locked_now()) << "its own session c3 is not locked, whatever the Display session is";
  ASSERT_TRUE(set_locked("c3", true));
  EXPECT_TRUE(locked_now()) << "its own session c3 locked";

  // One object across a change: the lock follows the hint.
  LogindLockState lock(address, "");
  EXPECT_TRUE(lock.locked());
  ASSERT_TRUE(set_locked("c3", false));
  EXPECT_FALSE(lock.locked());
}

TEST(ScreenState, MonitorPowerFromTheXServer) {
  tqv_test::Xvfb xvfb;
  if (!xvfb.ok()) GTEST_SKIP() << "Xvfb not available";
  DpmsPowerState power(xvfb.display());
  auto level = power.power();
  // Xvfb may be built without DPMS; then the level is unknown and the
  // screen counts as normal. With DPMS, forcing it off must be seen.
  if (level == DisplayPower::Unknown) {
    X11ScreenState state([] { return false; }, [&] { return power.power(); });
    EXPECT_EQ(state.probe(), std::nullopt);
    GTEST_SKIP() << "this Xvfb has no DPMS";
  }
  Child xset({"/usr/bin/xset", "-display", xvfb.display(), "dpms", "force", "off"});
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (power.power() != DisplayPower::Off && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  X11ScreenState state([] { return false; }, [&] { return power.power(); });
  EXPECT_EQ(state.probe(), HostScreenState::DisplayOff);
}

TEST(ScreenState, NoXServerMeansUnknownPower) {
  DpmsPowerState power(":65000");
  EXPECT_EQ(power.power(), DisplayPower::Unknown);
}
