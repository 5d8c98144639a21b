#include "log/log.hpp"

#include <mutex>

namespace tqv_core::log {

namespace detail {
// Off until a logger is installed: records before that are discarded.
std::atomic<int> g_max_level{0};
}  // namespace detail

namespace {
std::mutex g_install_mutex;
std::atomic<Logger*> g_logger{nullptr};
// Owned for the life of the process once installed.
std::unique_ptr<Logger>& slot() {
  static auto* owned = new std::unique_ptr<Logger>();  // never destroyed: loggers outlive static teardown
  return *owned;
}
}  // namespace

std::string_view level_text(Level level) {
  switch (level) {
    case Level::Error: return "ERROR";
    case Level::Warn: return "WARN";
    case Level::Info: return "INFO";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
  }
  return "INFO";
}

std::expected<void, std::string> set_logger(std::unique_ptr<Logger> logger) {
  std::lock_guard lock(g_install_mutex);
  if (g_logger.load(std::memory_order_acquire) != nullptr) {
    return std::unexpected(std::string("a logger is already installed"));
  }
  slot() = std::move(logger);
  g_logger.store(slot().get(), std::memory_order_release);
  return {};
}

Logger* logger() { return g_logger.load(std::memory_order_acquire); }

void set_max_level(LevelFilter filter) {
  detail::g_max_level.store(static_cast<int>(filter), std::memory_order_relaxed);
}

LevelFilter max_level() {
  return static_cast<LevelFilter>(detail::g_max_level.load(std::memory_order_relaxed));
}

namespace detail {
void dispatch(Level level, std::string_view target, std::string_view message, std::string_view pattern) {
  Logger* l = g_logger.load(std::memory_order_acquire);
  if (l == nullptr) return;
  try {
    if (!l->enabled(level, target)) return;
    l->log(Record{level, target, message, pattern});
  } catch (...) {
    // A logger never takes its caller down.
  }
}
}  // namespace detail

}  // namespace tqv_core::log
