/*
 * Routes the process's log records into the LogCapture built last. The constructor sets up one
 * forwarding logger and makes its object current; the forwarder hands records to that object until
 * its destructor clears the slot. Locks are taken in one order: g_mutex for the current pointer,
 * then the object's own mutex_ for its records.
 */
#include "support/log_capture.hpp"

#include <algorithm>

namespace tqv_test {
namespace {

std::mutex g_mutex;
// Not owned; while it is null, records are dropped.
LogCapture* g_current = nullptr;

class Forwarder : public tqv_core::log::Logger {
 public:
  bool enabled(tqv_core::log::Level, std::string_view) const override { return true; }
  void log(const tqv_core::log::Record& record) override {
    // Held across add(), so a destructor on another thread waits and cannot free the object while
    // a record is being stored.
    std::lock_guard lock(g_mutex);
    if (g_current) g_current->add(record);
  }
  void flush() override {}
};

void install_once() {
  static bool installed = [] {
    (void)tqv_core::log::set_logger(std::make_unique<Forwarder>());
    tqv_core::log::set_max_level(tqv_core::log::LevelFilter::Trace);
    return true;
  }();
  (void)installed;
}

}  // namespace

LogCapture::LogCapture() {
  install_once();
  std::lock_guard lock(g_mutex);
  g_current = this;
}

LogCapture::~LogCapture() {
  std::lock_guard lock(g_mutex);
  // With A built before B, destroying A must leave B receiving.
  if (g_current == this) g_current = nullptr;
}

void LogCapture::add(const tqv_core::log::Record& record) {
  std::lock_guard lock(mutex_);
  records_.push_back({record.level, std::string(record.target), std::string(record.message)});
}

std::vector<CapturedRecord> LogCapture::records() const {
  std::lock_guard lock(mutex_);
  return records_;
}

size_t LogCapture::count(const std::string& needle) const {
  std::lock_guard lock(mutex_);
  return std::count_if(records_.begin(), records_.end(),
                       [&](const CapturedRecord& r) { return r.message.find(needle) != std::string::npos; });
}

size_t LogCapture::count(tqv_core::log::Level level, const std::string& needle) const {
  std::lock_guard lock(mutex_);
  return std::count_if(records_.begin(), records_.end(), [&](const CapturedRecord& r) {
    return r.level == level && r.message.find(needle) != std::string::npos;
  });
}

void LogCapture::clear() {
  std::lock_guard lock(mutex_);
  records_.clear();
}

}  // namespace tqv_test
