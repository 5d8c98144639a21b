// Fair wait over several sources: returns the index of a ready source. Every
// call starts polling at a randomly chosen source and goes round the others,
// so that no busy source can starve another. The caller then takes the item
// from that source without waiting (sources have one consumer each).
#pragma once

#include <array>
#include <cstddef>
#include <span>

#include "async/waker.hpp"

namespace tqv_core::async {

asio::awaitable<std::size_t> select_among(std::span<Selectable* const> sources);

// Index of the first poll position; exposed so that tests can check fairness.
std::size_t random_start(std::size_t count);

template <typename... Sources>
asio::awaitable<std::size_t> select(Sources&... sources) {
  static_assert(sizeof...(Sources) > 0);
  std::array<Selectable*, sizeof...(Sources)> list{static_cast<Selectable*>(&sources)...};
  co_return co_await select_among(std::span<Selectable* const>(list));
}

}  // namespace tqv_core::async
