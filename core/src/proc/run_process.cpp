#include "proc/run_process.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tqv_core::proc {
namespace {

using Clock = std::chrono::steady_clock;

// How long a killed group gets to be reaped before the reaping moves to a
// thread of its own; a process stuck in the kernel can ignore SIGKILL.
constexpr auto kReapGrace = std::chrono::milliseconds(1000);
// Poll step when the system cannot tell us of the child's end by descriptor.
constexpr auto kExitTick = std::chrono::milliseconds(20);

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

std::string errno_text(int err) { return std::strerror(err); }

bool has_nul(const std::string& s) { return s.find('\0') != std::string::npos; }

// A descriptor above the standard three, so that the child's dup2 steps
// never overwrite one pipe end with another.
int high_cloexec(int fd) {
  if (fd >= 3) return fd;
  int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  ::close(fd);
  return moved;
}

bool make_pipe(Fd& read_end, Fd& write_end) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  read_end.reset(high_cloexec(fds[0]));
  write_end.reset(high_cloexec(fds[1]));
  if (read_end.get() < 0 || write_end.get() < 0) return false;
  // Only our end is non-blocking; the child writes as usual.
  int flags = ::fcntl(read_end.get(), F_GETFL);
  return flags >= 0 && ::fcntl(read_end.get(), F_SETFL, flags | O_NONBLOCK) == 0;
}

std::vector<std::string> build_env(const ProcessRequest& r) {
  std::vector<std::pair<std::string, std::string>> vars = {{"LC_ALL", "C.UTF-8"}, {"PATH", kFixedPath}};
  for (const auto& [name, value] : r.extra_env) {
    auto same = std::find_if(vars.begin(), vars.end(), [&](const auto& v) { return v.first == name; });
    if (same != vars.end()) {
      same->second = value;
    } else {
      vars.emplace_back(name, value);
    }
  }
  std::vector<std::string> env;
  env.reserve(vars.size());
  for (auto& [name, value] : vars) env.push_back(name + "=" + value);
  return env;
}

std::string check_request(const ProcessRequest& r) {
  if (r.program.empty() || r.program.front() != '/') return "program path is not absolute";
  if (has_nul(r.program)) return "program path holds a NUL byte";
  for (const auto& a : r.args) {
    if (has_nul(a)) return "argument holds a NUL byte";
  }
  for (const auto& [name, value] : r.extra_env) {
    if (name.empty() || name.find('=') != std::string::npos || has_nul(name) || has_nul(value)) {
      return "bad environment variable name or value";
    }
  }
  return {};
}

// Owns the spawn attribute and file-action objects.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  bool actions_ok = false;
  bool attr_ok = false;
  SpawnSetup() {
    actions_ok = posix_spawn_file_actions_init(&actions) == 0;
    attr_ok = posix_spawnattr_init(&attr) == 0;
  }
  ~SpawnSetup() {
    if (actions_ok) posix_spawn_file_actions_destroy(&actions);
    if (attr_ok) posix_spawnattr_destroy(&attr);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

int prepare(SpawnSetup& s, int out_w, int err_w) {
  if (!s.actions_ok || !s.attr_ok) return ENOMEM;
  if (int rc = posix_spawn_file_actions_addopen(&s.actions, 0, "/dev/null", O_RDONLY, 0)) return rc;
  if (int rc = posix_spawn_file_actions_adddup2(&s.actions, out_w, 1)) return rc;
  if (int rc = posix_spawn_file_actions_adddup2(&s.actions, err_w, 2)) return rc;
  // Descriptors other code of this process opened without close-on-exec
  // stay out of the child.
  if (int rc = posix_spawn_file_actions_addclosefrom_np(&s.actions, 3)) return rc;

  sigset_t empty;
  sigemptyset(&empty);
  // Signals this process ignores (SIGPIPE above all) would stay ignored in
  // the child; give it the defaults.
  sigset_t defaults;
  sigemptyset(&defaults);
  for (int sig : {SIGPIPE, SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGCHLD, SIGALRM, SIGUSR1, SIGUSR2}) {
    sigaddset(&defaults, sig);
  }
  short flags = POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (int rc = posix_spawnattr_setflags(&s.attr, flags)) return rc;
  if (int rc = posix_spawnattr_setpgroup(&s.attr, 0)) return rc;
  if (int rc = posix_spawnattr_setsigmask(&s.attr, &empty)) return rc;
  if (int rc = posix_spawnattr_setsigdefault(&s.attr, &defaults)) return rc;
  return 0;
}

// True once the child has ended; it stays a zombie (not reaped) so that its
// process-group id stays ours until we have killed the group.
bool child_ended(pid_t pid) {
  siginfo_t info{};
  if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
    // ECHILD: this process reaps children automatically (SIGCHLD ignored).
    return errno != EINTR;
  }
  return info.si_pid == pid;
}

// Reaps the child, waiting at most the grace; a child that outlives it is
// reaped by a detached thread so no zombie stays behind.
bool reap(pid_t pid, int& status) {
  const auto until = Clock::now() + kReapGrace;
  for (;;) {
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) return true;
    if (r < 0 && errno != EINTR) return false;
    if (Clock::now() >= until) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  std::thread([pid] {
    int st;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return false;
}

class Reader {
 public:
  Reader(Fd& fd, std::string& into, std::size_t cap) : fd_(fd), into_(into), cap_(cap) {}
  bool open() const { return fd_.get() >= 0; }
  int fd() const { return fd_.get(); }
  bool overflowed() const { return overflowed_; }

  // Reads what is there now; closes on end of file or a read error.
  void read_available(std::array<char, 65536>& buf, int max_reads = 16) {
    while (open() && max_reads-- > 0) {
      ssize_t n = ::read(fd_.get(), buf.data(), buf.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      if (n <= 0) {
        fd_.reset();
        return;
      }
      const auto got = static_cast<std::size_t>(n);
      const std::size_t room = cap_ > into_.size() ? cap_ - into_.size() : 0;
      into_.append(buf.data(), std::min(room, got));
      if (got > room) overflowed_ = true;
      if (overflowed_ && stop_on_overflow_) return;
    }
  }
  void stop_on_overflow() { stop_on_overflow_ = true; }

 private:
  Fd& fd_;
  std::string& into_;
  std::size_t cap_;
  bool overflowed_ = false;
  bool stop_on_overflow_ = false;
};

int open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
  (void)pid;
  return -1;
#endif
}

}  // namespace

ProcessOutcome run_process(const ProcessRequest& request) {
  ProcessOutcome outcome;
  if (auto bad = check_request(request); !bad.empty()) {
    outcome.error = std::move(bad);
    return outcome;
  }

  Fd out_r, out_w, err_r, err_w;
  if (!make_pipe(out_r, out_w) || !make_pipe(err_r, err_w)) {
    outcome.error = "pipe: " + errno_text(errno);
    return outcome;
  }
  SpawnSetup setup;
  if (int rc = prepare(setup, out_w.get(), err_w.get())) {
    outcome.error = "spawn set-up: " + errno_text(rc);
    return outcome;
  }

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(request.program.c_str()));
  for (const auto& a : request.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  auto env = build_env(request);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  const auto deadline = Clock::now() + request.time_limit;
  pid_t pid = -1;
  // posix_spawn (not posix_spawnp): the path is used as given.
  if (int rc = ::posix_spawn(&pid, request.program.c_str(), &setup.actions, &setup.attr, argv.data(), envp.data())) {
    outcome.error = request.program + ": " + errno_text(rc);
    return outcome;
  }
  out_w.reset();
  err_w.reset();
  Fd pidfd(open_pidfd(pid));

  Reader out(out_r, outcome.out, request.stdout_cap);
  out.stop_on_overflow();
  Reader err(err_r, outcome.err, request.stderr_cap);
  std::array<char, 65536> buf;

  enum class Stop { Ended, Limit, TooMuch } stop;
  for (;;) {
    if (child_ended(pid)) {
      stop = Stop::Ended;
      break;
    }
    const auto now = Clock::now();
    if (now >= deadline) {
      stop = Stop::Limit;
      break;
    }
    auto wait = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
    if (pidfd.get() < 0) wait = std::min<std::chrono::milliseconds>(wait, kExitTick);

    std::array<pollfd, 3> fds{};
    nfds_t n = 0;
    for (int fd : {out.fd(), err.fd(), pidfd.get()}) {
      if (fd >= 0) fds[n++] = pollfd{fd, POLLIN, 0};
    }
    int ready = ::poll(fds.data(), n, static_cast<int>(wait.count()));
    if (ready < 0 && errno != EINTR) {
      // Cannot wait on the descriptors; fall back to stepping.
      std::this_thread::sleep_for(kExitTick);
    }
    if (out.open()) out.read_available(buf);
    if (out.overflowed()) {
      stop = Stop::TooMuch;
      break;
    }
    if (err.open()) err.read_available(buf);
  }

  // The leader is still unreaped here, so the group id cannot have been
  // reused; whatever is left in the group goes now.
  ::kill(-pid, SIGKILL);
  if (stop == Stop::Ended) {
    // Whatever the child wrote before it ended is in the pipes; a process
    // that left the group may still write, so the drain is bounded.
    out.read_available(buf, 64);
    err.read_available(buf, 64);
    if (out.overflowed()) stop = Stop::TooMuch;
  }

  int status = 0;
  const bool reaped = reap(pid, status);
  switch (stop) {
    case Stop::Limit:
      outcome.end = ProcessEnd::TimedOut;
      break;
    case Stop::TooMuch:
      outcome.end = ProcessEnd::OutputTooLarge;
      break;
    case Stop::Ended:
      if (reaped && WIFEXITED(status)) {
        outcome.end = ProcessEnd::Exited;
        outcome.exit_code = WEXITSTATUS(status);
      } else if (reaped && WIFSIGNALED(status)) {
        outcome.end = ProcessEnd::Signalled;
        outcome.signal = WTERMSIG(status);
      } else {
        // Reaped elsewhere: the status is unknown, so it is not a success.
        outcome.end = ProcessEnd::Exited;
        outcome.exit_code = -1;
      }
      break;
  }
  return outcome;
}

}  // namespace tqv_core::proc
