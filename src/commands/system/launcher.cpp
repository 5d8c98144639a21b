/*
 * Starts a program in a session of its own, with default signals and its standard streams on
 * /dev/null, and returns without waiting for it to end. Arguments are checked before anything is
 * set up, and a detached thread collects the exit status.
 */
#include "commands/system/launcher.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "log/log.hpp"

extern char** environ;

namespace farlin_remote_lib::commands {
namespace {

// posix_spawn's attributes and file actions, released on every path.
struct SpawnSetup {
  posix_spawnattr_t attr;
  posix_spawn_file_actions_t actions;
  bool ok = false;

  // `ok` is set only when both parts exist. If the second init fails, the first is undone here,
  // because the destructor then skips both.
  SpawnSetup() {
    if (posix_spawnattr_init(&attr) != 0) return;
    if (posix_spawn_file_actions_init(&actions) != 0) {
      posix_spawnattr_destroy(&attr);
      return;
    }
    ok = true;
  }
  ~SpawnSetup() {
    if (!ok) return;
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

}  // namespace

std::expected<void, std::string> DetachedLauncher::launch(const std::vector<std::string>& argv) {
  if (argv.empty() || argv[0].empty() || argv[0][0] != '/') return std::unexpected(std::string("niepoprawna ścieżka programu"));
  for (const auto& a : argv) {
    // C strings end at the first NUL, so "a\0b" would reach the program as "a".
    if (a.find('\0') != std::string::npos) return std::unexpected(std::string("niepoprawny argument"));
  }
  SpawnSetup s;
  if (!s.ok) return std::unexpected(std::string(std::strerror(ENOMEM)));
  short flags = POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  // The mask and default set below take effect only because their flags are set here.
  posix_spawnattr_setflags(&s.attr, flags);
  posix_spawnattr_setsigmask(&s.attr, &none);
  // Ignored signals stay ignored across exec; the helper starts with defaults.
  posix_spawnattr_setsigdefault(&s.attr, &all);
  for (int fd : {0, 1, 2}) {
    posix_spawn_file_actions_addopen(&s.actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  }
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  // posix_spawn finds the end of the list by this null. The other pointers borrow from `argv`,
  // which outlives the call.
  args.push_back(nullptr);
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, argv[0].c_str(), &s.actions, &s.attr, args.data(), environ);
  // posix_spawn returns the error number itself, so errno is not consulted.
  if (rc != 0) return std::unexpected(std::string(std::strerror(rc)));
  // Without a waitpid the finished child would stay a zombie as long as this process runs.
  std::thread([pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return {};
}

}  // namespace farlin_remote_lib::commands
