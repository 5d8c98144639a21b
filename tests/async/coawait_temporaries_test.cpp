// Temporaries written inside a co_await operand are made and destroyed
// exactly once. GCC 12 gets this wrong (a lambda's by-value captures, the
// object of a member call, a conditional's branches are destroyed once more
// than they are made), which freed a session's data channel while the peer
// connection still held it. The project builds with clang for this reason,
// and its code names a capturing lambda before the co_await and moves it in;
// these tests check that form, and the other operand temporaries, keep their
// counts exact. Extra references are held so a fault shows as a wrong count
// instead of a crash.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "async/runtime.hpp"
#include "block_on.hpp"

namespace {

namespace async = tqv_core::async;
namespace asio = boost::asio;
using tqv_test::block_on;

// Counts the live instances of itself.
struct Counted {
  static inline int live = 0;
  int value = 1;
  Counted() { ++live; }
  Counted(const Counted& o) : value(o.value) { ++live; }
  ~Counted() { --live; }
  asio::awaitable<int> read() const { co_return value; }
};

asio::awaitable<int> take(Counted c) { co_return c.value; }

TEST(CoAwaitTemporaries, CapturedSharedPtrIsReleasedOnceAroundRunBlocking) {
  async::Runtime rt({.threads = 2, .blocking_threads = 1});
  auto p = std::make_shared<int>(7);
  const std::vector<std::shared_ptr<int>> held(8, p);  // keeps the count above zero if captures are released twice
  const long before = p.use_count();
  int seen = block_on(rt, [](asio::thread_pool& pool, std::shared_ptr<int> p) -> asio::awaitable<int> {
    int sum = 0;
    for (int i = 0; i < 3; ++i) {
      auto read = [p] { return *p; };
      sum += co_await async::run_blocking(pool, std::move(read));
    }
    co_return sum;
  }(rt.blocking_pool(), p));
  EXPECT_EQ(seen, 21);
  EXPECT_EQ(p.use_count(), before);
}

TEST(CoAwaitTemporaries, OtherTemporariesInTheOperandAreDestroyedOnce) {
  async::Runtime rt({.threads = 2, .blocking_threads = 1});
  Counted::live = 0;
  int seen = block_on(rt, [](asio::thread_pool& pool, bool left) -> asio::awaitable<int> {
    Counted keep;
    int sum = 0;
    auto read = [keep] { return keep.value; };  // lambda capturing a value
    sum += co_await async::run_blocking(pool, std::move(read));
    sum += co_await Counted{}.read();                                          // object of a member call
    sum += co_await (left ? take(Counted{}) : Counted{}.read());               // conditional
    co_return sum;
  }(rt.blocking_pool(), true));
  EXPECT_EQ(seen, 3);
  EXPECT_EQ(Counted::live, 0);
}

}  // namespace
