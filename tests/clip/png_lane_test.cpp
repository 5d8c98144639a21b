// The lane for clipboard pictures: one job at a time, in the order they
// came, from coroutines and from plain threads alike, while the blocking
// pool stays free.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "async/runtime.hpp"
#include "clip/png_lane.hpp"

namespace {

namespace async = tqv_core::async;
namespace clip = tqv_core::clip;
using namespace std::chrono_literals;

// Polls every millisecond and returns false once the limit has passed, so a hang becomes a failed
// check instead of a stuck test.
template <typename F>
bool until(F&& done, std::chrono::milliseconds limit = 10s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// Written by jobs on several threads: the lines are under the mutex, the counters are atomic.
// most_inside keeps the highest number of jobs seen inside at once, so 1 at the end means that no
// two overlapped.
struct Journal {
  std::mutex mutex;
  std::vector<std::string> lines;
  std::atomic<int> inside{0}, most_inside{0};
  void enter(const std::string& what) {
    const int now = ++inside;
    int seen = most_inside.load();
    // Raises the maximum without a lock. A failed exchange reloads seen, and the loop stops once
    // another thread has stored a value at least as high.
    while (now > seen && !most_inside.compare_exchange_weak(seen, now)) {
    }
    std::lock_guard lock(mutex);
    lines.push_back(what);
  }
  void leave() { --inside; }
  std::vector<std::string> get() {
    std::lock_guard lock(mutex);
    return lines;
  }
};

TEST(PngLane, OneJobAtATimeInArrivalOrderWhileThePoolStaysFree) {
  // One blocking thread only: if a waiting job held it, the pooled job below could never run.
  async::Runtime rt({.threads = 2, .blocking_threads = 1});
  clip::PngLane lane;
  Journal journal;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();

  auto first = async::spawn(rt.executor(), lane.run([&, released] {
    journal.enter("first");
    released.wait();
    journal.leave();
    return 1;
  }), "first");
  // Each job is started only after the one before is seen on the lane, which fixes the order of
  // arrival.
  ASSERT_TRUE(until([&] { return journal.get().size() == 1; }));
  auto second = async::spawn(rt.executor(), lane.run([&] {
    journal.enter("second");
    journal.leave();
    return 2;
  }), "second");
  ASSERT_TRUE(until([&] { return lane.pending() == 2; }));
  // run_wait blocks its caller, so it gets a thread of its own.
  auto third = std::async(std::launch::async, [&] {
    return lane.run_wait([&] {
      journal.enter("third");
      journal.leave();
      return 3;
    });
  });
  ASSERT_TRUE(until([&] { return lane.pending() == 3; }));

  // Those waiting hold no thread: the pool's only thread still takes a job.
  auto pooled = async::spawn(rt.executor(), async::run_blocking(rt.blocking_pool(), [] { return 4; }), "pooled");
  ASSERT_TRUE(pooled.wait_for(10s));
  EXPECT_EQ(pooled.result(), 4);
  EXPECT_EQ(journal.get(), std::vector<std::string>{"first"});

  release.set_value();
  ASSERT_TRUE(first.wait_for(10s));
  ASSERT_TRUE(second.wait_for(10s));
  EXPECT_EQ(first.result(), 1);
  EXPECT_EQ(second.result(), 2);
  EXPECT_EQ(third.get(), 3);
  EXPECT_EQ(journal.get(), (std::vector<std::string>{"first", "second", "third"}));
  EXPECT_EQ(journal.most_inside.load(), 1);
  EXPECT_EQ(lane.pending(), 0u);
}

int fails() { throw std::runtime_error("zepsute"); }

// Returns the text of the exception that comes out of co_await, or an empty string if none does,
// which would fail the comparison.
boost::asio::awaitable<std::string> what_failed(clip::PngLane& lane) {
  try {
    co_await lane.run(fails);
  } catch (const std::runtime_error& e) {
    co_return e.what();
  }
  co_return "";
}

TEST(PngLane, AJobsExceptionReachesItsCaller) {
  async::Runtime rt({.threads = 1, .blocking_threads = 1});
  clip::PngLane lane;
  auto caught = async::spawn(rt.executor(), what_failed(lane), "caught");
  ASSERT_TRUE(caught.wait_for(10s));
  EXPECT_EQ(caught.result(), "zepsute");
  // From a plain thread the exception comes out of run_wait itself.
  EXPECT_THROW(lane.run_wait(fails), std::runtime_error);
  // The lane goes on after a failed job.
  EXPECT_EQ(lane.run_wait([] { return 5; }), 5);
}

}  // namespace
