/*
 * Runs the signalling server as a node child process and turns its stdout into a list of JSON
 * events that tests can query. Commands go out as JSON lines on the child's stdin; a reading
 * thread parses the stdout lines, appends them to events_ under mutex_ and wakes the waiters.
 * command is built on wait_event, because the server's ack arrives as an event like the others.
 * Events are not removed, so positions count from the start of the child.
 */
#include "signal_server.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "support/wait_scale.hpp"

extern char** environ;

namespace tqv_test {

SignalServer::SignalServer() : SignalServer(Options{}) {}

SignalServer::SignalServer(Options options) {
  int in[2], out[2];
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  std::vector<std::string> args = {"node", TQV_SIGNAL_SERVER_JS};
  if (!options.cert.empty()) {
    tls_ = true;
    args.insert(args.end(), {"--cert", options.cert.string(), "--key", options.key.string()});
  }
  // argv holds pointers into the strings of args, so args must not change between here and the
  // spawn.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // dup2 clears close-on-exec on descriptors 0 and 1, while the original pipe ends close at exec.
  // The child therefore holds no write end of its own stdin, which would keep it from seeing the
  // end of input.
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  int rc = posix_spawnp(&pid_, "node", &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  close(in[0]);
  // While the parent held this write end, reader() would get no end of file after the child exits,
  // and the join in stop() would hang.
  close(out[1]);
  stdin_fd_ = in[1];
  stdout_fd_ = out[0];
  if (rc != 0) {
    // After a failed spawn the pid is unspecified; -1 makes stop() skip the wait and only close
    // the pipe ends.
    pid_ = -1;
    stop();
    throw std::runtime_error("cannot start node: " + std::string(strerror(rc)));
  }
  reader_ = std::thread([this] { reader(); });
  auto listening = wait_event(ev("listening"));
  if (!listening) {
    // A constructor that throws runs no destructor: the reading thread and
    // the child are ended here, and the test fails with the reason.
    const int status = stop();
    throw std::runtime_error(std::string("signal server did not start (") +
                             (WIFEXITED(status)     ? "exit status " + std::to_string(WEXITSTATUS(status))
                              : WIFSIGNALED(status) ? "killed by signal " + std::to_string(WTERMSIG(status))
                                                    : std::string("no \"listening\" event")) +
                             "; its stderr is above)");
  }
  port_ = (*listening)["port"].get<int>();
}

SignalServer::~SignalServer() { stop(); }

int SignalServer::stop() {
  if (stdin_fd_ >= 0) close(stdin_fd_);  // the server exits when its stdin closes
  stdin_fd_ = -1;
  int status = 0;
  if (pid_ > 0) {
    // 200 polls of 10 ms give the child about two seconds to exit by itself before SIGKILL.
    for (int i = 0; i < 200; ++i) {
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        break;
      }
      usleep(10000);
    }
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
      pid_ = -1;
    }
  }
  // The join comes after the child has ended, when read() returns 0, and before stdout_fd_ closes,
  // so the thread does not read a closed descriptor.
  if (reader_.joinable()) reader_.join();
  if (stdout_fd_ >= 0) close(stdout_fd_);
  stdout_fd_ = -1;
  return status;
}

std::string SignalServer::url(const std::string& host) const {
  return std::string(tls_ ? "wss://" : "ws://") + host + ":" + std::to_string(port_) + "/";
}

void SignalServer::reader() {
  std::string pending;
  char buf[4096];
  for (;;) {
    ssize_t n = read(stdout_fd_, buf, sizeof buf);
    if (n <= 0) break;
    pending.append(buf, static_cast<size_t>(n));
    // One read may hold several lines or end inside one: with two lines and a half, two are taken
    // and the half waits in pending for the next read.
    for (size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
      auto line = pending.substr(0, nl);
      pending.erase(0, nl + 1);
      auto j = Json::parse(line, nullptr, false);
      if (j.is_discarded()) continue;
      std::lock_guard lock(mutex_);
      events_.push_back(std::move(j));
    }
    cv_.notify_all();
  }
  std::lock_guard lock(mutex_);
  // Set under the lock, so a waiter cannot test eof_ and then miss the wakeup.
  eof_ = true;
  cv_.notify_all();
}

void SignalServer::command(Json cmd) {
  int seq;
  {
    std::lock_guard lock(mutex_);
    // A fresh number for each command ties the ack to it. The lock ends with this block because
    // wait_event takes the same mutex.
    seq = ++seq_;
  }
  cmd["seq"] = seq;
  auto line = cmd.dump() + "\n";
  if (write(stdin_fd_, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
    throw std::runtime_error("control write");
  if (!wait_event([seq](const Json& e) { return e.value("ev", "") == "ack" && e.value("seq", 0) == seq; }))
    throw std::runtime_error("no ack for " + cmd.dump());
}

std::optional<SignalServer::Json> SignalServer::wait_event(const Pred& pred, std::size_t nth,
                                                           std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  std::optional<Json> found;
  // Each wakeup counts matches again from the first event, so one that came before the call also
  // counts. After end of file the wait ends early with nothing found. pred runs with mutex_ held
  // and must not call back into this object.
  cv_.wait_for(lock, tqv_test::scaled(timeout), [&] {
    std::size_t seen = 0;
    for (auto& e : events_)
      if (pred(e) && ++seen == nth) {
        found = e;
        return true;
      }
    return eof_;
  });
  return found;
}

std::size_t SignalServer::count(const Pred& pred) const {
  std::lock_guard lock(mutex_);
  std::size_t n = 0;
  for (auto& e : events_) n += pred(e) ? 1 : 0;
  return n;
}

std::vector<SignalServer::Json> SignalServer::events(const Pred& pred) const {
  std::lock_guard lock(mutex_);
  std::vector<Json> out;
  for (auto& e : events_)
    if (pred(e)) out.push_back(e);
  return out;
}

SignalServer::Pred SignalServer::recv_text(const std::string& text) {
  return [text](const Json& e) { return e.value("ev", "") == "recv" && e.value("text", "") == text; };
}

SignalServer::Pred SignalServer::ev(const std::string& name) {
  return [name](const Json& e) { return e.value("ev", "") == name; };
}

void make_test_certs(const std::filesystem::path& dir) {
  std::string cmd = std::string("sh '") + TQV_SIGNAL_CERTS_SH + "' '" + dir.string() + "'";
  if (std::system(cmd.c_str()) != 0) throw std::runtime_error("make-certs.sh failed");
}

int closed_port() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // sin_port is still 0 here, so the kernel picks a free port, and getsockname reads it back.
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

}  // namespace tqv_test
