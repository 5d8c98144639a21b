/*
 * Turns log records into appended lines in one file and rotates it once it has grown past its
 * limit. A record passes the level and target filter, then the repeat limiter, and only then is
 * formatted and written; summaries of finished runs go out ahead of it. The descriptor and the
 * limiter are shared state under one mutex, which the _locked methods expect to be held already.
 */
#include "logfile/file_logger.hpp"

#include <cerrno>
#include <cstdio>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "logfile/line_format.hpp"
#include "logfile/targets.hpp"

namespace tqv_core::logfile {
namespace {

int open_for_append(const std::filesystem::path& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  } while (fd < 0 && errno == EINTR);
  // A file an earlier version left readable by others is narrowed.
  struct stat st {};
  // 0644 & 077 is 044, so the mode becomes 0600; a file already at 0600 is left alone.
  if (fd >= 0 && ::fstat(fd, &st) == 0 && (st.st_mode & 077) != 0) (void)::fchmod(fd, st.st_mode & 0700);
  return fd;
}

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  // The -1 is what makes write_locked open the file again.
  fd = -1;
}

}  // namespace

std::unique_ptr<FileLogger> FileLogger::open(log::LevelFilter level, std::filesystem::path path, Now now,
                                             RepeatLimit::Limits limits) {
  const int fd = open_for_append(path);
  // An empty std::function would throw when called.
  if (!now) now = [] { return RepeatLimit::Clock::now(); };
  return std::unique_ptr<FileLogger>(new FileLogger(level, std::move(path), fd, std::move(now), limits));
}

FileLogger::FileLogger(log::LevelFilter level, std::filesystem::path path, int fd, Now now,
                       RepeatLimit::Limits limits)
    : level_(level), path_(std::move(path)), rotated_path_([this] {
        // Reads path_, which is declared and so initialised first; tqv.log gives tqv.log.1.
        auto p = path_;
        p.replace_extension("log.1");
        return p;
      }()),
      fd_(fd),
      now_(std::move(now)),
      repeats_(limits) {}

FileLogger::~FileLogger() {
  {
    std::lock_guard lock(mutex_);
    // Without this the counts of lines still held back would be lost.
    write_summaries_locked(repeats_.drain(now_()));
  }
  close_fd(fd_);
}

void FileLogger::write_summaries_locked(const std::vector<RepeatLimit::Summary>& due) {
  for (const auto& s : due) write_locked(format_line(wall_time_now(), s.level, s.target, s.text));
}

bool FileLogger::enabled(log::Level level, std::string_view target) const {
  if (!log::passes(level, level_)) return false;
  if (level == log::Level::Error || level == log::Level::Warn) return true;
  return !is_network_target(target);
}

void FileLogger::log(const log::Record& record) {
  if (!enabled(record.level, record.target)) return;
  std::vector<RepeatLimit::Summary> due;
  std::lock_guard lock(mutex_);
  // The clock runs under the mutex, so it must not log through this object.
  const bool write = repeats_.admit(record, now_(), due);
  write_summaries_locked(due);
  if (write) write_locked(format_line(wall_time_now(), record.level, record.target, record.message));
}

void FileLogger::write_locked(std::string_view line) {
  if (fd_ >= 0) {
    struct stat st {};
    if (::fstat(fd_, &st) == 0 && static_cast<uint64_t>(st.st_size) > kRotateAbove) {
      close_fd(fd_);
      (void)std::rename(path_.c_str(), rotated_path_.c_str());
    }
  }
  if (fd_ < 0) fd_ = open_for_append(path_);
  if (fd_ < 0) return;
  const char* data = line.data();
  size_t left = line.size();
  while (left > 0) {
    const ssize_t n = ::write(fd_, data, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // the rest of the line is lost
    // After a short write the loop goes on: 50 of 120 bytes taken leaves 70.
    data += n;
    left -= static_cast<size_t>(n);
  }
}

void FileLogger::flush() { std::lock_guard lock(mutex_); }

}  // namespace tqv_core::logfile
