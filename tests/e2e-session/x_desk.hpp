// The X server side of the browser tests on Xvfb: a mapped window of this
// process (what the input guard must protect) and the pointer and keyboard
// state as the X server sees it.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

typedef struct _XDisplay Display;

namespace tqv_test {

class OwnWindow {
 public:
  // A top-level window at (x, y) of w x h on $DISPLAY, named `title`, with
  // _NET_WM_PID set to this process.
  OwnWindow(int x, int y, unsigned w, unsigned h, const std::string& title);
  ~OwnWindow();
  OwnWindow(const OwnWindow&) = delete;
  OwnWindow& operator=(const OwnWindow&) = delete;
  bool ok() const { return window_ != 0; }

 private:
  Display* display_ = nullptr;
  unsigned long window_ = 0;
};

// {"x","y": the pointer on the root window, "mask": its button and modifier
// mask, "keys": the key codes held down, "keycodes": {"KeyA": code, ...}}.
nlohmann::json x_input_state();

}  // namespace tqv_test
