// The loopback signalling server (tests/fixtures/signal-server) as a child
// process of a C++ test: its port, its control commands and its events.
#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace tqv_test {

class SignalServer {
 public:
  using Json = nlohmann::json;
  using Pred = std::function<bool(const Json&)>;

  struct Options {
    std::filesystem::path cert;  // both set: wss
    std::filesystem::path key;
  };
  SignalServer();
  explicit SignalServer(Options options);
  ~SignalServer();
  SignalServer(const SignalServer&) = delete;
  SignalServer& operator=(const SignalServer&) = delete;

  int port() const { return port_; }
  // "ws://127.0.0.1:PORT/" or, with TLS, "wss://HOST:PORT/".
  std::string url(const std::string& host = "127.0.0.1") const;

  // Sends a control command and waits until the server has applied it.
  void command(Json cmd);

  // Waits in real time for the n-th event (counting from the start) that
  // matches; none on timeout (the limit scales with the run,
  // support/wait_scale.hpp).
  std::optional<Json> wait_event(const Pred& pred, std::size_t nth = 1,
                                 std::chrono::milliseconds timeout = std::chrono::seconds(20));
  std::size_t count(const Pred& pred) const;
  std::vector<Json> events(const Pred& pred) const;

  // Frames the server received (texts in order).
  static Pred recv_text(const std::string& text);
  static Pred ev(const std::string& name);

 private:
  void reader();
  // Ends the child and the reading thread; the child's wait status.
  int stop();

  int pid_ = -1;
  int stdin_fd_ = -1;
  int stdout_fd_ = -1;
  int port_ = 0;
  bool tls_ = false;
  int seq_ = 0;
  std::thread reader_;
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<Json> events_;
  bool eof_ = false;
};

// A test CA with server certificates for "localhost"/127.0.0.1 (server.pem,
// server.key) and for "other.example" (other.pem, other.key); ca.pem.
void make_test_certs(const std::filesystem::path& dir);

// A TCP port on 127.0.0.1 that nothing listens on (bound, then released).
int closed_port();

}  // namespace tqv_test
