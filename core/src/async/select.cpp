#include "async/select.hpp"

#include <random>

namespace tqv_core::async {

// Not inlined: the thread_local must be looked up on the thread that runs
// the call, not once for a coroutine that may resume on another thread.
[[gnu::noinline]] std::size_t random_start(std::size_t count) {
  thread_local std::minstd_rand rng{std::random_device{}()};
  return std::uniform_int_distribution<std::size_t>(0, count - 1)(rng);
}

namespace {

std::ptrdiff_t poll(std::span<Selectable* const> sources) {
  const std::size_t n = sources.size();
  const std::size_t start = random_start(n);
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t k = (start + i) % n;
    if (sources[k]->ready()) return static_cast<std::ptrdiff_t>(k);
  }
  return -1;
}

}  // namespace

asio::awaitable<std::size_t> select_among(std::span<Selectable* const> sources) {
  for (;;) {
    if (auto k = poll(sources); k >= 0) co_return static_cast<std::size_t>(k);
    auto waker = std::make_shared<Waker>();
    for (auto* s : sources) s->subscribe(waker);
    // Polled again after subscribing: a source that turned ready in between
    // is seen here, one that turns ready later notifies the waker.
    auto k = poll(sources);
    if (k < 0) co_await waker->wait();
    for (auto* s : sources) s->unsubscribe(waker);
    if (k >= 0) co_return static_cast<std::size_t>(k);
  }
}

}  // namespace tqv_core::async
