// The host service with the real signalling client, on real time, against
// the loopback server's hostile frames (tests/fixtures/signal-server,
// command "hostile"). Shared by the hostile-server test and its benchmark,
// so both run the same cases.
#pragma once

#include <chrono>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "async/runtime.hpp"
#include "host/host_handle.hpp"
#include "log/log.hpp"
#include "signal/ws_connection.hpp"
#include "signal_server.hpp"
#include "support/wait_scale.hpp"

namespace tqv_test {

using Json = nlohmann::json;

struct HostileCase {
  const char* name;
  Json command;  // sent to the host's connection
  bool drops;    // the client gives the connection up and reconnects
  // `count` more log records of this level hold this text.
  tqv_core::log::Level level;
  std::string log;
  std::size_t count = 1;
  // The code of the client's close frame as the server reads it (0: not
  // looked at). A client that refuses a frame by its header sends its close
  // while the server is still writing; the socket then goes down with data
  // unread and the server may never read that close.
  int close_code = 0;
};

inline std::vector<HostileCase> hostile_cases() {
  using L = tqv_core::log::Level;
  const auto limit = std::to_string(tqv_core::signal::kMaxMessageBytes);
  auto hostile = [](const char* kind, Json extra = Json::object()) {
    extra["cmd"] = "hostile";
    extra["kind"] = kind;
    return extra;
  };
  return {
      {"16 MiB of nested arrays", hostile("huge"), true, L::Info,
       "sygnalizacja: rozlaczono: wiadomosc ponad " + limit + " B, zamknieto z kodem 1009"},
      {"nested arrays just under the limit", hostile("huge", {{"size", 1000000}}), false, L::Debug,
       "sygnalizacja: nieznana wiadomosc: t=- (1000000 B)"},
      {"100,000 nested brackets", hostile("nesting"), false, L::Debug,
       "sygnalizacja: nieznana wiadomosc: t=- (200000 B)"},
      {"10,000 frames in a burst", hostile("burst"), false, L::Debug, "sygnalizacja: nieznana wiadomosc: t=nope",
       10000},
      // 50 MB in all: the reader must not queue frames faster than they are handled.
      {"1,000 frames of 50 kB in a burst", hostile("burst", {{"count", 1000}, {"size", 50000}}), false, L::Debug,
       "sygnalizacja: nieznana wiadomosc: t=nope (50000 B)", 1000},
      {"invalid UTF-8", hostile("bad_utf8"), true, L::Info,
       "sygnalizacja: rozlaczono: niepoprawny UTF-8, zamknieto z kodem 1007", 1, 1007},
      {"binary frame near the limit", hostile("binary", {{"size", 1000000}}), false, L::Trace,
       "sygnalizacja: ramka binarna (1000000 B)"},
      {"unknown tag of 500,000 characters", hostile("unknown_tag", {{"size", 500000}}), false, L::Debug,
       "sygnalizacja: nieznana wiadomosc: t=? (500008 B): unknown variant `xxx"},
      {"server error of 1,000,000 characters", hostile("long_error", {{"size", 1000000}}), false, L::Warn,
       "sygnalizacja: blad big: " + std::string(200, 'A') + "... (1000000 B)"},
      // A request and its bye whose texts are half a megabyte long (in this order).
      {"incoming with a 500,000-character name",
       {{"cmd", "send"},
        {"msg", {{"t", "incoming"}, {"session", "s1"}, {"from_id", "111222333"}, {"from_name", std::string(500000, 'N')}}}},
       false, L::Info, "sesja s1: polaczenie od 111222333 (" + std::string(200, 'N') + "... (500000 B))"},
      {"bye with a 500,000-character reason",
       {{"cmd", "send"}, {"msg", {{"t", "bye"}, {"session", "s1"}, {"reason", std::string(500000, 'R')}}}}, false,
       L::Info, "sesja s1 (111222333): bye od podgladu - " + std::string(200, 'R') + "... (500000 B)"},
      {"closed mid-frame", hostile("cut"), true, L::Info, "sygnalizacja: rozlaczono: polaczenie urwane w srodku ramki"},
      {"close frame 1011", {{"cmd", "close"}, {"code", 1011}}, true, L::Info,
       "sygnalizacja: rozlaczono: serwer zamknal polaczenie, kod 1011"},
  };
}

// The host service as the application starts it, with no platform and no
// sessions: only its signalling client matters here.
class LiveHost {
 public:
  explicit LiveHost(std::string url) {
    auto [tx, rx] = tqv_core::async::make_queue<tqv_core::host::HostEvent>();
    events_ = std::move(rx);
    tqv_core::host::HostConfig config;
    config.signal_url = std::move(url);
    config.device_key = "K1";
    config.name = "Dom";
    tqv_core::host::HostDeps deps;
    deps.executor = rt_.executor();
    handle_ = tqv_core::host::spawn_host(std::move(config), std::move(tx), std::move(deps));
  }
  ~LiveHost() { stop(); }
  LiveHost(const LiveHost&) = delete;
  LiveHost& operator=(const LiveHost&) = delete;

  // Shuts the service down and waits, at most 10 s (scaled), until it has ended
  // (its event channel closes). False: it did not end.
  bool stop() {
    if (!handle_) return ended_;
    handle_->post(tqv_core::host::HostCommand::Shutdown{});
    handle_.reset();
    const auto until = std::chrono::steady_clock::now() + scaled(std::chrono::seconds(10));
    while (std::chrono::steady_clock::now() < until) {
      auto e = events_.recv_for(std::chrono::milliseconds(100));
      if (!e && e.error() == tqv_core::async::RecvError::Closed) return ended_ = true;
    }
    return false;
  }

 private:
  tqv_core::async::Runtime rt_{{.threads = 2}};
  tqv_core::async::QueueReceiver<tqv_core::host::HostEvent> events_;
  std::optional<tqv_core::host::HostHandle> handle_;
  bool ended_ = false;
};

// The connections the host has registered on, in order, and whether each
// has closed.
inline std::vector<int> host_conns(const SignalServer& server) {
  std::vector<int> out;
  for (auto& e : server.events(SignalServer::ev("registered")))
    if (e.value("role", "") == "host") out.push_back(e["conn"].get<int>());
  return out;
}

inline SignalServer::Pred closed_conn(int conn) {
  return [conn](const Json& e) { return e.value("ev", "") == "close" && e.value("conn", 0) == conn; };
}

inline SignalServer::Pred pong_from(int conn) {
  return [conn](const Json& e) {
    return e.value("ev", "") == "recv" && e.value("conn", 0) == conn && e.value("text", "") == R"({"t":"pong"})";
  };
}

// Waits, at most `limit`, for the n-th registration of the host and returns
// its connection.
inline std::optional<int> wait_registration(SignalServer& server, std::size_t n, std::chrono::milliseconds limit) {
  auto host_reg = [](const Json& e) { return e.value("ev", "") == "registered" && e.value("role", "") == "host"; };
  auto e = server.wait_event(host_reg, n, limit);
  if (!e) return std::nullopt;
  return (*e)["conn"].get<int>();
}

// Sends the message {"t":"ping"} on the connection and waits, at most
// `limit`, for the client's pong: the time it took, or none.
inline std::optional<std::chrono::microseconds> ping_time(SignalServer& server, int conn,
                                                          std::chrono::milliseconds limit) {
  const auto before = server.count(pong_from(conn));
  const auto sent = std::chrono::steady_clock::now();
  server.command({{"cmd", "ping"}, {"conn", conn}});
  if (!server.wait_event(pong_from(conn), before + 1, limit)) return std::nullopt;
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - sent);
}

// The peak resident set of this process so far, in KiB (VmHWM).
inline long peak_rss_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

}  // namespace tqv_test
