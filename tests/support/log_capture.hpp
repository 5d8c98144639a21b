#pragma once
#include <mutex>
#include <string>
#include <vector>

#include "log/log.hpp"

namespace tqv_test {

struct CapturedRecord {
  tqv_core::log::Level level;
  std::string target;
  std::string message;
};

// Collects every log record of the process while it lives. The first
// LogCapture installs a forwarding logger in the process's slot (at trace),
// so a test binary that uses it must not install another logger.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<CapturedRecord> records() const;
  // Records whose message contains the text (and of the level, when given).
  size_t count(const std::string& needle) const;
  size_t count(tqv_core::log::Level level, const std::string& needle) const;
  void clear();

  void add(const tqv_core::log::Record& record);

 private:
  mutable std::mutex mutex_;
  std::vector<CapturedRecord> records_;
};

}  // namespace tqv_test
