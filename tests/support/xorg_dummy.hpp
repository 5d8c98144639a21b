#pragma once
#include <filesystem>
#include <string>
#include <sys/types.h>

#include "support/temp_dir.hpp"

namespace tqv_test {

// A private Xorg server on the dummy video driver, for display-mode tests:
// unlike Xvfb its output offers many modes and takes a change. Its config and
// log lie in its own temporary folder; it picks a free display number itself
// (-displayfd), opens no input devices and is killed when the object goes.
class XorgDummy {
 public:
  XorgDummy(int width = 1920, int height = 1080);
  ~XorgDummy();
  XorgDummy(const XorgDummy&) = delete;
  XorgDummy& operator=(const XorgDummy&) = delete;

  bool ok() const { return pid_ > 0 && !display_.empty(); }
  const std::string& display() const { return display_; }
  // The server's own log, for a failure message.
  std::string log_tail() const;

 private:
  TempDir dir_;
  pid_t pid_ = -1;
  std::string display_;
};

// True when Xorg and its dummy driver are installed and may be started here.
bool xorg_dummy_available();

}  // namespace tqv_test
