// The process's logging facade: one logger slot filled once, a process-wide
// maximum level tested at every call site before any formatting, and records
// of level, target and message handed to the installed logger.
#pragma once

#include <atomic>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace tqv_core::log {

enum class Level : int { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

// Off passes nothing, Trace passes everything.
enum class LevelFilter : int { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

constexpr bool passes(Level level, LevelFilter filter) {
  return static_cast<int>(level) <= static_cast<int>(filter);
}

std::string_view level_text(Level level);  // "ERROR", "WARN", ...

struct Record {
  Level level;
  std::string_view target;
  std::string_view message;
  // The message's template ("sesja {}: ..."): lines of one kind share it.
  // Empty when the message was not made from one.
  std::string_view pattern = {};
};

class Logger {
 public:
  virtual ~Logger() = default;
  virtual bool enabled(Level level, std::string_view target) const = 0;
  virtual void log(const Record& record) = 0;
  virtual void flush() = 0;
};

// Fills the process's one logger slot. A second call fails, drops the given
// logger and leaves the first in place.
std::expected<void, std::string> set_logger(std::unique_ptr<Logger> logger);

// The installed logger, or null before installation.
Logger* logger();

void set_max_level(LevelFilter filter);
LevelFilter max_level();

namespace detail {
extern std::atomic<int> g_max_level;
void dispatch(Level level, std::string_view target, std::string_view message, std::string_view pattern = {});
}  // namespace detail

inline bool level_enabled(Level level) {
  return static_cast<int>(level) <= detail::g_max_level.load(std::memory_order_relaxed);
}

template <typename... Args>
void write(Level level, std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  if (!level_enabled(level)) return;
  // A bad argument must never take the caller down with it.
  std::string message;
  try {
    message = fmt::format(format, std::forward<Args>(args)...);
  } catch (...) {
    message = "<log format error>";
  }
  const fmt::string_view pattern = format;
  detail::dispatch(level, target, message, std::string_view(pattern.data(), pattern.size()));
}

}  // namespace tqv_core::log

// Call-site macros; the target is the module path of the caller, e.g.
//   TQV_INFO("tqv_core::signal", "sygnalizacja: połączono z {}", url);
#define TQV_LOG_AT(level, target, ...)                                              \
  do {                                                                              \
    if (::tqv_core::log::level_enabled(level)) ::tqv_core::log::write(level, target, __VA_ARGS__); \
  } while (0)
#define TQV_ERROR(target, ...) TQV_LOG_AT(::tqv_core::log::Level::Error, target, __VA_ARGS__)
#define TQV_WARN(target, ...) TQV_LOG_AT(::tqv_core::log::Level::Warn, target, __VA_ARGS__)
#define TQV_INFO(target, ...) TQV_LOG_AT(::tqv_core::log::Level::Info, target, __VA_ARGS__)
#define TQV_DEBUG(target, ...) TQV_LOG_AT(::tqv_core::log::Level::Debug, target, __VA_ARGS__)
#define TQV_TRACE(target, ...) TQV_LOG_AT(::tqv_core::log::Level::Trace, target, __VA_ARGS__)
