/*
 * Builds the two signalling addresses and picks one by probing. resolve_signal_url asks
 * host_reachable about the default and, only if that fails, about the fallback; each probe
 * resolves the host on a helper thread and then tries plain TCP connections. Every stage has its
 * own time limit, and a stage that fails or runs out of time simply counts as unreachable.
 */
#include "config/signal_url.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include <fmt/format.h>
#include <netdb.h>
#include <poll.h>
#include <unistd.h>

#include "config/server_hosts.hpp"
#include "log/log.hpp"

namespace farlin_remote_lib::config {
namespace {

constexpr std::string_view kScheme = "wss://";

using ResolveResult = std::expected<std::vector<SocketAddress>, std::string>;

// The resolver runs on a thread of its own so that the caller can stop
// waiting; a late answer is dropped with the shared slot.
struct ResolveSlot {
  std::mutex mutex;
  std::condition_variable cv;
  std::optional<ResolveResult> result;
};

// Gives none alike for a thread that cannot start, a resolver error and a timeout, since the
// caller only needs to know that there are no addresses.
std::optional<std::vector<SocketAddress>> resolve_within(const std::string& host, const ProbeOptions& options) {
  // The detached thread may outlive this call, so it shares ownership of the slot and captures
  // copies of the host and port; references to locals would dangle after a timeout.
  auto slot = std::make_shared<ResolveSlot>();
  Resolver resolve = options.resolve ? options.resolve : Resolver(system_resolve);
  try {
    std::thread([slot, resolve = std::move(resolve), host, port = options.port] {
      // Resolves before taking the lock: wait_for must regain the mutex to return, so holding it
      // here would defeat the time limit.
      auto r = resolve(host, port);
      std::lock_guard lock(slot->mutex);
      slot->result = std::move(r);
      slot->cv.notify_all();
    }).detach();
  } catch (const std::system_error&) {
    return std::nullopt;
  }
  std::unique_lock lock(slot->mutex);
  // The predicate covers an answer that arrived before the wait began as well as spurious
  // wake-ups.
  if (!slot->cv.wait_for(lock, options.resolve_limit, [&] { return slot->result.has_value(); })) return std::nullopt;
  if (!*slot->result) return std::nullopt;
  return std::move(**slot->result);
}

bool connects_within(const SocketAddress& address, std::chrono::milliseconds limit) {
  const int family = address.storage.ss_family;
  if (family != AF_INET && family != AF_INET6) return false;
  // Non-blocking, so that connect returns at once with EINPROGRESS and poll can bound the wait.
  const int fd = ::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  bool ok = false;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address.storage), address.len) == 0) {
    ok = true;
  } else if (errno == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    // A fixed deadline keeps signals from stretching the limit: after EINTR only the time left is
    // waited.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (true) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      // Clamped at 0 because poll takes a negative timeout as waiting forever.
      const int n = ::poll(&p, 1, static_cast<int>(std::max<long long>(0, left.count())));
      if (n < 0 && errno == EINTR) continue;
      if (n == 1) {
        // A refused connection also wakes poll, so SO_ERROR decides whether the connect succeeded.
        int err = 0;
        socklen_t len = sizeof err;
        ok = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
      }
      break;
    }
  }
  ::close(fd);
  return ok;
}

std::string unreachable_warning() {
  return fmt::format("{} nieosiągalne, łączę przez {}", kServerHost, kServer2Host);
}

}  // namespace

const std::string& default_signal_url() {
  static const std::string url = fmt::format("wss://{}/ws", kServerHost);
  return url;
}

const std::string& fallback_signal_url() {
  static const std::string url = fmt::format("wss://{}/remote/ws", kServer2Host);
  return url;
}

ResolveResult system_resolve(const std::string& host, std::uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  const std::string service = std::to_string(port);
  if (int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &list); rc != 0) {
    return std::unexpected(std::string(::gai_strerror(rc)));
  }
  // Frees the list on every way out, including an exception while the vector grows.
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owned(list, ::freeaddrinfo);
  std::vector<SocketAddress> out;
  for (const addrinfo* a = list; a; a = a->ai_next) {
    if (a->ai_addrlen > sizeof(sockaddr_storage)) continue;
    SocketAddress s;
    std::memcpy(&s.storage, a->ai_addr, a->ai_addrlen);
    s.len = a->ai_addrlen;
    out.push_back(s);
  }
  return out;
}

bool host_reachable(std::string_view url, const ProbeOptions& options) {
  if (!url.starts_with(kScheme)) return false;
  std::string_view rest = url.substr(kScheme.size());
  const std::string host(rest.substr(0, rest.find('/')));
  auto addresses = resolve_within(host, options);
  if (!addresses) return false;
  // With the default limits one host costs at most about 3 s + 2 * 3 s = 9 s. An empty list makes
  // no try and ends in false.
  const std::size_t tries = std::min<std::size_t>(addresses->size(), 2);
  for (std::size_t i = 0; i < tries; ++i) {
    if (connects_within((*addresses)[i], options.connect_limit)) return true;
  }
  return false;
}

std::string resolve_signal_url(std::string_view stored, const ProbeOptions& options) {
  const std::string& primary = default_signal_url();
  // An exact text comparison: any other stored address, even one differing by a trailing slash, is
  // returned without a probe.
  if (stored != primary) return std::string(stored);
  if (host_reachable(primary, options)) return primary;
  if (host_reachable(fallback_signal_url(), options)) {
    TQV_WARN(kConfigLogTarget, "{}", unreachable_warning());
    return fallback_signal_url();
  }
  // With neither server reachable the default stands, and no warning is logged.
  return primary;
}

}  // namespace farlin_remote_lib::config
