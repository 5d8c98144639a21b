// Small POSIX helpers shared by the file writers of this folder.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace tqv_core::fs::detail {

std::string os_error(int err);

// Owns one file descriptor.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Closes now and returns the result of close itself.
  int reset();

 private:
  int fd_;
};

// Writes everything, repeating writes that the system cut short.
std::expected<void, std::string> write_all(int fd, std::string_view bytes);

// Makes a rename or link in the folder durable; failures are ignored.
void sync_dir(const std::filesystem::path& dir);

// Removes group and other access from a folder we own.
void narrow_owned_dir(const std::filesystem::path& dir);

}  // namespace tqv_core::fs::detail
