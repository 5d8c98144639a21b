// The pages' HTTP pass-through inside the program (the account API): one
// request on libcurl, only to the scope of check_http_url, TLS verified, no
// redirects followed, connect at most 10 s and the whole request 30 s.
// Blocking: run it on the blocking pool.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/capability.hpp"

namespace farlin_remote_lib::http_pass {

struct Request {
  std::string url;
  std::string method = "GET";
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

struct Response {
  long status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased
  std::string body;
};

struct Options {
  std::chrono::milliseconds connect{10'000};
  std::chrono::milliseconds total{30'000};
  std::uint64_t max_body = 8u << 20;
  std::optional<std::string> extra_ca;                 // tests only: a CA file
  std::optional<std::pair<std::string, int>> resolve;  // tests only: where host:443 is reached ("127.0.0.1", port)
};

// A refusal of the scope is the scope's text; a refusal of the request
// itself ("bad method", "bad header") or a transfer failure is a short text.
std::expected<Response, std::string> fetch(const Request& request, const capability::HttpScope& scope,
                                           const Options& options = {});

}  // namespace farlin_remote_lib::http_pass
