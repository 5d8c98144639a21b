#include "support/xorg_dummy.hpp"

#include "support/xvfb.hpp"

#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace tqv_test {

namespace {

constexpr const char* kXorg = "/usr/bin/Xorg";
constexpr const char* kDummyDriver = "/usr/lib/xorg/modules/drivers/dummy_drv.so";

// No input devices (the test has no seat) and no VT switching; the dummy
// output lists the usual VESA modes besides the screen's own.
std::string config(int width, int height) {
  const std::string size = std::to_string(width) + " " + std::to_string(height);
  return R"(Section "ServerFlags"
  Option "AutoAddDevices" "false"
  Option "AutoEnableDevices" "false"
  Option "DontVTSwitch" "true"
  Option "AllowMouseOpenFail" "true"
EndSection
Section "Device"
  Identifier "dummy"
  Driver "dummy"
  VideoRam 256000
EndSection
Section "Monitor"
  Identifier "monitor"
  HorizSync 5.0 - 1000.0
  VertRefresh 5.0 - 200.0
  Modeline "1920x1080" 148.50 1920 2008 2052 2200 1080 1084 1089 1125 +hsync +vsync
  Modeline "1280x720" 74.25 1280 1390 1430 1650 720 725 730 750 +hsync +vsync
EndSection
Section "Screen"
  Identifier "screen"
  Device "dummy"
  Monitor "monitor"
  DefaultDepth 24
  SubSection "Display"
    Depth 24
    Modes "1920x1080" "1280x720" "1024x768"
    Virtual )" + size + R"(
  EndSubSection
EndSection
)";
}

}  // namespace

// Xorg takes a config file outside its own folders from root only.
bool xorg_dummy_available() { return geteuid() == 0 && access(kXorg, X_OK) == 0 && access(kDummyDriver, R_OK) == 0; }

XorgDummy::XorgDummy(int width, int height) {
  if (!xorg_dummy_available()) return;
  const auto conf = dir_.path() / "xorg.conf";
  const auto log = dir_.path() / "xorg.log";
  write_file(conf, config(width, height));
  int fds[2];
  if (pipe(fds) != 0) return;
  const std::string fd = std::to_string(fds[1]);
  pid_ = fork();
  if (pid_ == 0) {
    close(fds[0]);
    int devnull = open("/dev/null", O_RDWR);
    if (devnull >= 0) {
      dup2(devnull, 0);
      dup2(devnull, 1);
      dup2(devnull, 2);
    }
    execl(kXorg, "Xorg", "-config", conf.c_str(), "-logfile", log.c_str(), "-displayfd", fd.c_str(), "-nolisten",
          "tcp", "-noreset", "-novtswitch", "-sharevts", (char*)nullptr);
    _exit(127);
  }
  close(fds[1]);
  if (pid_ < 0) {
    close(fds[0]);
    return;
  }
  // The display number and a newline once the server is ready; Xorg loads
  // its modules first, which takes a few seconds on a loaded machine.
  const std::string number = take_display_number(fds[0], pid_, std::chrono::seconds(30));
  if (number.empty()) return;
  display_ = ":" + number;
}

XorgDummy::~XorgDummy() {
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  // Xorg tidies up its lock file and socket on SIGTERM; a server that does
  // not end within 5 s is killed.
  for (int i = 0; i < 100; ++i) {
    if (waitpid(pid_, nullptr, WNOHANG) == pid_) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
}

std::string XorgDummy::log_tail() const {
  std::string text = read_file(dir_.path() / "xorg.log");
  return text.size() > 4000 ? text.substr(text.size() - 4000) : text;
}

}  // namespace tqv_test
