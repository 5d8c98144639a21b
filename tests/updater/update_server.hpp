// The loopback update server (tests/fixtures/update-server) as a child
// process, and tqv_update_check runs against it.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/wait_scale.hpp"

// Passed to posix_spawnp, so the child gets this process's environment, PATH included.
extern char** environ;

namespace tqv_test {

using Json = nlohmann::json;

// A child with stdin and stdout pipes; stdout read line by line.
class Child {
 public:
  // Starts the program with its stdin and stdout on two pipes, then the thread that reads its
  // lines. args is taken by value because argv points into its strings, which must live until the
  // spawn. Without keep_stdin the child sees the end of its input at once.
  explicit Child(std::vector<std::string> args, bool keep_stdin = true) {
    int in[2], out[2];
    // Close-on-exec keeps the pipe ends out of the child, apart from the two copies that dup2
    // makes as 0 and 1. A child that inherited the write end of its own stdin would never see it
    // end.
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    int rc = posix_spawnp(&pid_, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    // The parent gives up the child's ends. While it held the write end of the child's stdout,
    // read_loop would get no end of file after the child exits.
    close(in[0]);
    close(out[1]);
    in_ = in[1];
    out_ = out[0];
    if (!keep_stdin) {
      close(in_);
      in_ = -1;
    }
    if (rc != 0) throw std::runtime_error("cannot start " + args[0]);
    reader_ = std::thread([this] { read_loop(); });
  }
  // Closing stdin tells the child to finish. It then has 300 waits of 10 ms, about 3 s, before it
  // is killed.
  ~Child() {
    if (in_ >= 0) close(in_);
    if (pid_ > 0) {
      int status = 0;
      for (int i = 0; i < 300 && waitpid(pid_, &status, WNOHANG) != pid_; ++i) usleep(10000);
      // Gives 0 only while the child still runs. If the loop above has already reaped it, this
      // call fails with -1 and no signal goes to a process id that may belong to another process
      // by now.
      if (waitpid(pid_, &status, WNOHANG) == 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
      }
    }
    // The reader ends when the child's stdout does, so it is joined after the child is gone and
    // before out_ is closed under its read.
    if (reader_.joinable()) reader_.join();
    if (out_ >= 0) close(out_);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  void write_line(const std::string& line) {
    auto l = line + "\n";
    if (write(in_, l.data(), l.size()) != static_cast<ssize_t>(l.size())) throw std::runtime_error("write");
  }
  // Waits for the first line (after `from`) that matches; the index or -1.
  // The limits scale with the run (support/wait_scale.hpp). Each wake-up
  // looks only at the lines that came since the one before: a download
  // sends a line for every piece, over 15,000 for the sanitizer build's
  // package, and looking at all of them again at each wake-up took the
  // test there about as much processor time as the host.
  template <typename Pred>
  int wait_line(Pred pred, std::chrono::milliseconds timeout, std::size_t from = 0) {
    // pred runs with the mutex held, so it must not call lines() or size() on the same child.
    std::unique_lock lock(mutex_);
    int found = -1;
    std::size_t next = from;
    cv_.wait_for(lock, scaled(timeout), [&] {
      for (; next < lines_.size(); ++next)
        if (pred(lines_[next])) {
          found = static_cast<int>(next);
          return true;
        }
      // The end of output stops the wait early with -1. It is looked at after the new lines, so a
      // match in the child's last output still counts.
      return eof_;
    });
    return found;
  }
  bool wait_eof(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, scaled(timeout), [&] { return eof_; });
  }
  // A copy, so the caller can walk it while the reader thread adds more.
  std::vector<Json> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return lines_.size();
  }

 private:
  // A read may end in the middle of a line, so pending keeps the rest for the next one: after
  // {"a":1}, a newline and {"b" one object is stored and {"b" waits. An unfinished last line is
  // not stored.
  void read_loop() {
    std::string pending;
    char buf[8192];
    for (;;) {
      ssize_t n = read(out_, buf, sizeof buf);
      if (n <= 0) break;
      pending.append(buf, static_cast<std::size_t>(n));
      for (std::size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
        // Parsing without exceptions: a line that is not JSON is stored as {"unparsed":true}, so
        // it still has its place and the thread goes on.
        auto j = Json::parse(pending.substr(0, nl), nullptr, false);
        pending.erase(0, nl + 1);
        std::lock_guard lock(mutex_);
        lines_.push_back(j.is_discarded() ? Json{{"unparsed", true}} : j);
      }
      cv_.notify_all();
    }
    // Set after the last line is stored, so whoever sees eof_ under the mutex also sees all the
    // lines.
    std::lock_guard lock(mutex_);
    eof_ = true;
    cv_.notify_all();
  }

  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
  std::thread reader_;
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<Json> lines_;
  bool eof_ = false;
};

// Starts the server under node and returns from the constructor once it has reported "listening",
// with the ports and key settings taken from that line.
class UpdateServer {
 public:
  UpdateServer(const std::filesystem::path& cert, const std::filesystem::path& key)
      : child_({"node", TQV_UPDATE_SERVER_JS, "--cert", cert.string(), "--key", key.string()}) {
    int at = child_.wait_line([](const Json& j) { return j.value("ev", "") == "listening"; }, std::chrono::seconds(30));
    if (at < 0) throw std::runtime_error("update server did not start");
    auto l = child_.lines()[static_cast<std::size_t>(at)];
    port_ = l["port"].get<int>();
    http_port_ = l["http_port"].get<int>();
    key_setting_ = l["key_setting"].get<std::string>();
    other_key_setting_ = l["other_key_setting"].get<std::string>();
  }
  // Sends a command and waits until the server acknowledges it, so what the test does next meets
  // the new state. Commands are numbered from 1, and the number ties the ack to this command.
  void command(Json cmd) {
    cmd["seq"] = ++seq_;
    // Taken before the write: an ack that arrives at once still lies after this index.
    auto from = child_.size();
    child_.write_line(cmd.dump());
    int seq = seq_;
    if (child_.wait_line([seq](const Json& j) { return j.value("ev", "") == "ack" && j.value("seq", 0) == seq; },
                         std::chrono::seconds(30), from) < 0)
      throw std::runtime_error("no ack for " + cmd.dump());
  }
  int port() const { return port_; }
  int http_port() const { return http_port_; }
  const std::string& key_setting() const { return key_setting_; }
  const std::string& other_key_setting() const { return other_key_setting_; }
  std::string url(const std::string& path, const std::string& host = "localhost") const {
    return "https://" + host + ":" + std::to_string(port_) + path;
  }
  std::vector<Json> events() const { return child_.lines(); }

 private:
  Child child_;
  int port_ = 0, http_port_ = 0, seq_ = 0;
  std::string key_setting_, other_key_setting_;
};

}  // namespace tqv_test
