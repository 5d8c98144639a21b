/*
 * Starts an X server as a child process and learns its display number through a pipe. The child
 * execs Xvfb with the write end, and the parent reads the other end in take_display_number().
 * After a failed start pid_ is not positive and display_ is empty; otherwise the destructor ends
 * and reaps the server.
 */
#include "support/xvfb.hpp"

#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

namespace tqv_test {

bool xvfb_available() { return access("/usr/bin/Xvfb", X_OK) == 0; }

Xvfb::Xvfb(int width, int height, int depth) {
  if (!xvfb_available()) return;
  int fds[2];
  if (pipe(fds) != 0) return;
  std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x" + std::to_string(depth);
  std::string fd = std::to_string(fds[1]);
  pid_ = fork();
  if (pid_ == 0) {
    close(fds[0]);
    int devnull = open("/dev/null", O_RDWR);
    if (devnull >= 0) {
      dup2(devnull, 1);
      dup2(devnull, 2);
    }
    execl("/usr/bin/Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", screen.c_str(), "-nolisten",
          "tcp", "-noreset", "+extension", "RANDR", "+extension", "XTEST", "+extension", "DAMAGE",
          "+extension", "XFIXES", "+extension", "MIT-SHM", "+extension", "DPMS", (char*)nullptr);
    _exit(127);
  }
  // While the parent held this end open, read() would not see end of file if the child died early.
  close(fds[1]);
  if (pid_ < 0) {
    close(fds[0]);
    return;
  }
  // Xvfb writes the display number followed by a newline once it is ready.
  const std::string number = take_display_number(fds[0], pid_, std::chrono::seconds(30));
  if (number.empty()) return;
  display_ = ":" + number;
}

Xvfb::~Xvfb() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
}

std::string take_display_number(int fd, pid_t& pid, std::chrono::milliseconds limit) {
  std::string number;
  pollfd p{fd, POLLIN, 0};
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end && poll(&p, 1, 1000) >= 0) {
    // After a one-second poll timeout revents is 0, and the loop goes back to check the limit.
    if (!(p.revents & (POLLIN | POLLHUP))) continue;
    char c;
    ssize_t n = read(fd, &c, 1);
    // "99\n" gives "99"; a server that exits gives n == 0.
    if (n <= 0 || c == '\n') break;
    number.push_back(c);
  }
  close(fd);
  if (number.empty()) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    // Keeps the caller's destructor from signalling a process id that has been reaped and may be
    // reused.
    pid = -1;
  }
  return number;
}

}  // namespace tqv_test
