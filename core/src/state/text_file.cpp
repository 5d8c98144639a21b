/*
 * Reads a file to its end through the POSIX calls, giving back its bytes or the system's error
 * text, with a kind that sets an absent file apart from other failures.
 */
#include "state/text_file.hpp"

#include <cerrno>
#include <system_error>

#include <fcntl.h>
#include <unistd.h>

namespace tqv_core::state {

std::expected<std::string, TextReadError> read_text_file(const std::filesystem::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    return std::unexpected(TextReadError{err == ENOENT ? ReadFailure::Missing : ReadFailure::Unreadable,
                                         std::system_category().message(err)});
  }
  std::string text;
  char buf[16 * 1024];
  while (true) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    // A signal that interrupts the read is no failure; the same read is tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Copied before close, which may set errno itself.
      const int err = errno;
      ::close(fd);
      return std::unexpected(TextReadError{ReadFailure::Unreadable, std::system_category().message(err)});
    }
    // Only a count of 0 means the end; a short read just adds its bytes.
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

}  // namespace tqv_core::state
