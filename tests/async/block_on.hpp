#pragma once
#include <gtest/gtest.h>

#include "async/runtime.hpp"

namespace tqv_test {

// Runs a coroutine on the runtime and waits for it on the test thread.
template <typename T>
tqv_core::async::TaskValue<T> block_on(tqv_core::async::Runtime& rt, boost::asio::awaitable<T> task,
                                       std::chrono::seconds limit = std::chrono::seconds(30)) {
  auto h = tqv_core::async::spawn(rt.executor(), std::move(task), "test");
  if (!h.wait_for(limit)) {
    ADD_FAILURE() << "task did not finish";
    std::abort();  // the task still references the test's frame
  }
  EXPECT_TRUE(h.result().has_value());
  return std::move(*h.result());
}

}  // namespace tqv_test
