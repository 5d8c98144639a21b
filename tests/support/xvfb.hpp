#pragma once
#include <chrono>
#include <string>
#include <sys/types.h>

namespace tqv_test {

// A private Xvfb server for one test binary or fixture. It picks a free
// display number itself (-displayfd) and is killed when the object goes.
class Xvfb {
 public:
  explicit Xvfb(int width = 1920, int height = 1080, int depth = 24);
  ~Xvfb();
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;

  bool ok() const { return pid_ > 0 && !display_.empty(); }
  // ":N", usable as DISPLAY or for XOpenDisplay.
  const std::string& display() const { return display_; }

 private:
  pid_t pid_ = -1;
  std::string display_;
};

// True when the Xvfb binary is installed.
bool xvfb_available();

// What an X server started with -displayfd writes once it is ready: its
// display number, up to the newline. Reads `fd` (and closes it) for at most
// `limit`; "" when nothing came. A server that gave none is killed and
// reaped, and `pid` is then -1.
std::string take_display_number(int fd, pid_t& pid, std::chrono::milliseconds limit);

}  // namespace tqv_test
