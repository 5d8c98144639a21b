// A small X client for the tests: one window that records the input events
// it receives, and helpers to read the server's pointer and key state.
#pragma once

#include <X11/Xlib.h>

#include <chrono>
#include <string>
#include <vector>

namespace tqv_test {

struct XEventRecord {
  int type = 0;          // KeyPress, KeyRelease, ButtonPress, ButtonRelease, MotionNotify
  unsigned detail = 0;   // key code or button
  int x_root = 0;
  int y_root = 0;
  bool operator==(const XEventRecord&) const = default;
};

class XRecorder {
 public:
  // A mapped window covering (x, y, w, h) with the given title; _NET_WM_PID
  // is set to pid unless it is 0.
  XRecorder(const std::string& display, int x, int y, int w, int h, const std::string& title, long pid);
  ~XRecorder();

  bool ok() const { return d_ && win_; }
  Display* display() const { return d_; }
  Window window() const { return win_; }
  void focus();

  // Waits until `count` key/button events arrived (or 5 s passed) and
  // returns everything recorded since the last call; motion is not counted.
  std::vector<XEventRecord> take(size_t count);
  // Waits for a motion event at the position (or 5 s); true when it came.
  bool wait_pointer_at(int x, int y);
  // Keys the server currently holds down, and the pointer button mask.
  std::vector<unsigned> keys_down();
  unsigned button_mask();

 private:
  void pump(std::chrono::milliseconds wait);
  Display* d_ = nullptr;
  Window win_ = 0;
  std::vector<XEventRecord> events_;
};

}  // namespace tqv_test
