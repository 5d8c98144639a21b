// The process's log sink: appends one line per record to tqv.log and keeps
// one older generation as tqv.log.1.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>

#include "log/log.hpp"
#include "logfile/repeat_limit.hpp"

namespace tqv_core::logfile {

class FileLogger final : public log::Logger {
 public:
  // A file larger than this is rotated before the next line; one of exactly
  // this size still grows.
  static constexpr uint64_t kRotateAbove = 5'242'880;

  // Opens the file for appending (created when missing). When it cannot be
  // opened the sink starts without a file and retries at every record.
  // Lines that repeat are held back and summed up (RepeatLimit); `now` is
  // the clock of its windows.
  using Now = std::function<RepeatLimit::Clock::time_point()>;
  static std::unique_ptr<FileLogger> open(log::LevelFilter level, std::filesystem::path path, Now now = {},
                                          RepeatLimit::Limits limits = {});

  ~FileLogger() override;
  FileLogger(const FileLogger&) = delete;
  FileLogger& operator=(const FileLogger&) = delete;

  bool enabled(log::Level level, std::string_view target) const override;
  void log(const log::Record& record) override;
  // Every line is written at once; there is nothing to flush.
  void flush() override;

  log::LevelFilter level() const { return level_; }
  const std::filesystem::path& path() const { return path_; }

 private:
  FileLogger(log::LevelFilter level, std::filesystem::path path, int fd, Now now, RepeatLimit::Limits limits);
  void write_locked(std::string_view line);
  void write_summaries_locked(const std::vector<RepeatLimit::Summary>& due);

  const log::LevelFilter level_;
  const std::filesystem::path path_;
  const std::filesystem::path rotated_path_;
  std::mutex mutex_;
  int fd_;  // -1 when no file is open; guarded by mutex_
  const Now now_;
  RepeatLimit repeats_;  // guarded by mutex_
};

}  // namespace tqv_core::logfile
