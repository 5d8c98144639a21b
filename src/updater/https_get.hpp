// One HTTPS GET on libcurl, blocking (run it on the blocking pool): https
// only, also for redirects (at most 5); the certificate and host name are
// verified; TLS 1.2 or newer; the body kept in memory within a byte limit.
// Once the program quits (updater/quit.hpp) a transfer ends within a fraction
// of a second with an error.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace farlin_remote_lib::updater {

struct GetOptions {
  std::optional<std::filesystem::path> ca_file;  // tests only: the CA to trust
  std::chrono::milliseconds connect{10'000};
  std::chrono::milliseconds total{30'000};
  std::chrono::milliseconds stall{30'000};  // failed after this long without a byte
  std::uint64_t max_bytes = 1 << 20;
  std::optional<std::uint64_t> exact_size;  // the body must have exactly this many bytes
  bool any_status = false;                   // an error status is an answer too (its body is kept)
};

struct GetResult {
  long status = 0;
  std::vector<std::uint8_t> body;
  std::string content_type;
};

// Called for every piece of the body with the response's content length
// when it announced one.
using PieceFn = std::function<void(std::span<const std::uint8_t> piece, std::optional<std::uint64_t> length)>;

std::expected<GetResult, std::string> https_get(const std::string& url, const GetOptions& options,
                                                const PieceFn& on_piece = {});

// True for an absolute "https://" address with a host.
bool is_https_url(std::string_view url);

}  // namespace farlin_remote_lib::updater
