/*
 * Races eight threads to set one OnceCell and checks that one set wins, that readers see either
 * nothing or a whole value, and that a later set changes nothing.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "startup/once_cell.hpp"

namespace {

using tqv_core::startup::OnceCell;

TEST(OnceCell, FirstSetWinsAndReadersSeeAWholeValue) {
  OnceCell<std::string> cell;
  EXPECT_EQ(cell.get(), nullptr);
  std::atomic<int> winners{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      if (cell.set("value " + std::to_string(i))) ++winners;
      for (int k = 0; k < 1000; ++k) {
        if (const auto* v = cell.get()) {
          // Searching backwards from position 0 can match only at the start, so this is a prefix
          // test.
          ASSERT_EQ(v->rfind("value ", 0), 0u);
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(winners.load(), 1);
  ASSERT_NE(cell.get(), nullptr);
  const std::string kept = *cell.get();
  EXPECT_FALSE(cell.set("later"));
  EXPECT_EQ(*cell.get(), kept);
}

}  // namespace
