#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "async/clock.hpp"
#include "async/queue.hpp"
#include "async/runtime.hpp"
#include "async/watch.hpp"
#include "block_on.hpp"
#include "support/log_capture.hpp"

namespace {

namespace async = tqv_core::async;
namespace asio = boost::asio;
using namespace std::chrono_literals;
using tqv_test::block_on;

TEST(Runtime, SpawnJoinsValuesAndLogsEscapedExceptions) {
  tqv_test::LogCapture logs;
  async::Runtime rt({.threads = 2});
  auto h = async::spawn(rt.executor(), []() -> asio::awaitable<int> { co_return 42; }(), "answer");
  ASSERT_TRUE(h.wait_for(10s));
  EXPECT_EQ(h.result(), 42);

  auto bad = async::spawn(rt.executor(), []() -> asio::awaitable<void> {
    throw std::runtime_error("boom");
    co_return;
  }(), "bad");
  ASSERT_TRUE(bad.wait_for(10s));
  EXPECT_FALSE(bad.result().has_value());
  EXPECT_EQ(logs.count(tqv_core::log::Level::Error, "zadanie bad: wyjatek: boom"), 1u);

  // A coroutine joins another.
  auto outer = block_on(rt, [](asio::any_io_executor ex) -> asio::awaitable<int> {
    auto inner = async::spawn(ex, []() -> asio::awaitable<int> { co_return 7; }(), "inner");
    co_return (co_await inner.join()).value_or(-1);
  }(rt.executor()));
  EXPECT_EQ(outer, 7);
}

TEST(Runtime, BlockingWorkRunsOnThePoolAndResumesOnTheCallersExecutor) {
  async::Runtime rt({.threads = 2, .blocking_threads = 2});
  auto strand = rt.make_strand();
  auto h = async::spawn(strand, [](async::Runtime& rt, asio::any_io_executor strand)
                                    -> asio::awaitable<std::pair<bool, bool>> {
    auto caller = std::this_thread::get_id();
    auto worker = co_await async::run_blocking(rt.blocking_pool(), [] { return std::this_thread::get_id(); });
    bool on_strand = strand.target<asio::strand<asio::io_context::executor_type>>()->running_in_this_thread();
    bool threw = false;
    try {
      co_await async::run_blocking(rt.blocking_pool(), []() -> int { throw std::runtime_error("x"); });
    } catch (const std::runtime_error&) {
      threw = true;
    }
    co_return std::pair{worker != caller && on_strand, threw};
  }(rt, strand), "blocking");
  ASSERT_TRUE(h.wait_for(10s));
  ASSERT_TRUE(h.result().has_value());
  EXPECT_TRUE(h.result()->first);
  EXPECT_TRUE(h.result()->second);
}

// Waits on the queue once `waiting` is set; nothing in between suspends, so
// once the runtime's threads are joined the task is parked in the wait.
asio::awaitable<void> wait_on(async::QueueReceiver<int> rx, std::shared_ptr<std::atomic<bool>> waiting) {
  waiting->store(true);
  (void)co_await rx.recv();
}

// Threads of the encoder, the capture and the WebRTC stack hold senders of
// queues whose receivers wait on the runtime, and may still send (or let go)
// after the runtime has shut down and is gone: the waiting task is then never
// resumed, and nothing touches the runtime that no longer exists.
TEST(Runtime, WakeUpFromAnotherThreadAfterTheRuntimeIsGoneTouchesNothing) {
  struct Case {
    const char* name;
    bool on_strand;
    bool send;  // a value; otherwise the last sender goes
  };
  for (const Case& c : {Case{"value", false, true}, Case{"sender gone", false, false},
                        Case{"value, on a strand", true, true}, Case{"sender gone, on a strand", true, false}}) {
    SCOPED_TRACE(c.name);
    auto rt = std::make_unique<async::Runtime>(async::Runtime::Options{.threads = 2, .blocking_threads = 1});
    auto [tx, rx] = async::make_queue<int>();
    auto waiting = std::make_shared<std::atomic<bool>>(false);
    auto ex = c.on_strand ? rt->make_strand() : rt->executor();
    auto h = async::spawn(ex, wait_on(std::move(rx), waiting), "waiter");
    for (int i = 0; i < 10000 && !waiting->load(); ++i) std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(waiting->load());
    rt->shutdown();
    ex = {};
    rt.reset();
    std::thread late([&c, tx = std::move(tx)]() mutable {
      if (c.send) tx.send(1);
      auto gone = std::move(tx);
    });
    late.join();
    EXPECT_FALSE(h.finished());
  }
}

// Runs `during` in its shutdown. Made between the first wait and the first
// strand, so asio, which shuts services down newest first, shuts it down
// after the strand's service and before the services made earlier.
class DuringShutdown final : public asio::execution_context::service {
 public:
  using key_type = DuringShutdown;
  static inline asio::execution_context::id id;
  explicit DuringShutdown(asio::execution_context& context) : asio::execution_context::service(context) {}
  std::function<void()> during;

 private:
  void shutdown() override {
    if (during) during();
  }
};

// Which thread destroyed the frame it lives in, if any did.
struct FrameEnd {
  std::mutex mutex;
  std::optional<std::thread::id> destroyed_on;
};
struct FrameProbe {
  std::shared_ptr<FrameEnd> end;
  ~FrameProbe() {
    std::lock_guard lock(end->mutex);
    end->destroyed_on = std::this_thread::get_id();
  }
};

asio::awaitable<void> wait_with_probe(async::QueueReceiver<int> rx, std::shared_ptr<std::atomic<bool>> waiting,
                                      std::shared_ptr<FrameEnd> end) {
  FrameProbe probe{std::move(end)};
  waiting->store(true);
  (void)co_await rx.recv();
}

// The signalling client makes its strand when it first connects, after other
// tasks have waited. A wake-up from another thread while the runtime's
// context is being destroyed, with that strand's service already shut down,
// must not run the waiting task's frame down on the waking thread (an encoder
// or a GStreamer thread) beside the context's own teardown.
TEST(Runtime, WakeUpDuringTheContextsShutdownLeavesATaskOnALateStrandAlone) {
  for (bool send : {true, false}) {  // a value; otherwise the last sender goes
    SCOPED_TRACE(send ? "value" : "sender gone");
    auto rt = std::make_unique<async::Runtime>(async::Runtime::Options{.threads = 2, .blocking_threads = 1});
    auto& context = asio::query(rt->executor(), asio::execution::context);

    // A first wait: the runtime's context now has what wakers need of it.
    auto first = std::make_shared<async::Waker>();
    first->notify();
    auto h0 = async::spawn(rt->executor(), [](std::shared_ptr<async::Waker> w) -> asio::awaitable<void> {
      co_await w->wait();
    }(first), "first");
    ASSERT_TRUE(h0.wait_for(10s));

    auto& hook = asio::use_service<DuringShutdown>(context);
    auto strand = rt->make_strand();
    auto [sender, rx] = async::make_queue<int>();
    auto tx = std::move(sender);
    auto waiting = std::make_shared<std::atomic<bool>>(false);
    auto end = std::make_shared<FrameEnd>();
    auto h = async::spawn(strand, wait_with_probe(std::move(rx), waiting, end), "late strand");
    for (int i = 0; i < 10000 && !waiting->load(); ++i) std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(waiting->load());

    std::thread::id late_id;
    hook.during = [&] {
      std::thread late([&send, tx = std::move(tx)]() mutable {
        if (send) tx.send(1);
        auto gone = std::move(tx);
      });
      late_id = late.get_id();
      late.join();
    };
    rt->shutdown();  // the task is parked in its wait once the loop's threads are joined
    strand = {};
    rt.reset();

    std::lock_guard lock(end->mutex);
    EXPECT_NE(late_id, std::thread::id{}) << "the wake-up ran during the shutdown";
    EXPECT_FALSE(end->destroyed_on == late_id) << "the task's frame was destroyed on the waking thread";
    EXPECT_FALSE(h.finished());
  }
}

// Lives as long as the blocking pool it was made for: its destruction is
// the pool's end.
class PoolLife final : public asio::execution_context::service {
 public:
  using key_type = PoolLife;
  static inline asio::execution_context::id id;
  explicit PoolLife(asio::execution_context& context) : asio::execution_context::service(context) {}
  ~PoolLife() override { gone->store(true); }
  std::shared_ptr<std::atomic<bool>> gone = std::make_shared<std::atomic<bool>>(false);

 private:
  void shutdown() override {}
};

// Whether the pool was already gone when the frame it lives in went.
struct PoolWitness {
  std::shared_ptr<std::atomic<bool>> pool_gone;
  std::shared_ptr<std::optional<bool>> seen;
  ~PoolWitness() { *seen = pool_gone->load(); }
};

// A task of the loop that holds a strand of the blocking pool (as the
// encoder standby and a session's clipboard writes do) and is parked on a
// timer when the runtime shuts down: asio drops it with the loop's pending
// work, and its strand goes with it. That must happen while the pool, whose
// strand service the strand belongs to, still exists.
TEST(Runtime, ATaskDroppedAtShutdownGoesWhileTheBlockingPoolIsWhole) {
  for (bool explicit_shutdown : {true, false}) {
    SCOPED_TRACE(explicit_shutdown ? "shutdown(), then the runtime's end" : "the runtime's end alone");
    auto rt = std::make_unique<async::Runtime>(async::Runtime::Options{.threads = 2, .blocking_threads = 1});
    auto pool_gone = asio::use_service<PoolLife>(rt->blocking_pool()).gone;
    auto seen = std::make_shared<std::optional<bool>>();
    auto waiting = std::make_shared<std::atomic<bool>>(false);
    auto h = async::spawn(rt->executor(), [](asio::thread_pool& pool, PoolWitness witness,
                                             std::shared_ptr<std::atomic<bool>> waiting) -> asio::awaitable<void> {
      auto strand = asio::make_strand(pool.get_executor());
      PoolWitness held = std::move(witness);
      asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::hours(1));
      waiting->store(true);
      co_await timer.async_wait(asio::use_awaitable);
    }(rt->blocking_pool(), PoolWitness{pool_gone, seen}, waiting), "parked");
    for (int i = 0; i < 10000 && !waiting->load(); ++i) std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(waiting->load());
    if (explicit_shutdown) rt->shutdown();
    rt.reset();
    ASSERT_TRUE(seen->has_value()) << "the parked task was dropped";
    EXPECT_FALSE(**seen) << "the parked task went after the blocking pool";
    ASSERT_TRUE(h.finished());
    EXPECT_FALSE(h.result().has_value()) << "a dropped task has no value";
  }
}

TEST(ManualClock, SleepersWakeOnlyWhenTimeReachesThem) {
  async::Runtime rt({.threads = 2});
  async::ManualClock clock;
  const auto t0 = clock.now();
  auto h = async::spawn(rt.executor(), [](async::Clock& c) -> asio::awaitable<async::Clock::time_point> {
    co_await async::sleep_for(c, 300s);
    co_return c.now();
  }(clock), "sleeper");
  ASSERT_TRUE(clock.wait_for_deadline(t0 + 300s));
  clock.advance(299s);
  EXPECT_FALSE(h.wait_for(20ms));
  EXPECT_EQ(clock.sleepers(), 1u);
  clock.advance(1s);
  ASSERT_TRUE(h.wait_for(10s));
  EXPECT_EQ(h.result(), t0 + 300s);
  EXPECT_EQ(clock.sleepers(), 0u);
}

TEST(ManualClock, IntervalDeliversMissedTicksOneAfterAnother) {
  async::ManualClock clock;
  async::Interval tick(clock, 25s);
  EXPECT_FALSE(tick.ready());
  clock.advance(80s);  // three periods passed
  int ticks = 0;
  while (tick.ready()) {
    tick.consume();
    ++ticks;
  }
  EXPECT_EQ(ticks, 3);
  EXPECT_EQ(tick.next(), clock.now() - 80s + 100s);
}

TEST(ManualClock, IntervalFirstTickAtOnceAndResetRestartsThePeriod) {
  async::ManualClock clock;
  async::Interval tick(clock, 1s, clock.now());
  ASSERT_TRUE(tick.ready());
  tick.consume();
  clock.advance(400ms);
  EXPECT_FALSE(tick.ready());
  tick.reset();  // a quality request: the next tick now, then every second from here
  ASSERT_TRUE(tick.ready());
  tick.consume();
  clock.advance(999ms);
  EXPECT_FALSE(tick.ready());
  clock.advance(1ms);
  EXPECT_TRUE(tick.ready());
}

TEST(ManualClock, SelectOverQueueAndDeadlineLeavesNoStaleSleepers) {
  async::Runtime rt({.threads = 2});
  async::ManualClock clock;
  auto [tx, rx] = async::make_queue<int>();
  auto [echo_tx, echo_rx] = async::make_queue<int>();
  auto h = async::spawn(rt.executor(), [](async::Clock& c, async::QueueReceiver<int> rx,
                                          async::QueueSender<int> echo) -> asio::awaitable<int> {
    int got = 0;
    async::Deadline limit(c, c.now() + 60s);
    for (;;) {
      auto k = co_await async::select(rx, limit);
      if (k == 1) co_return got;
      auto v = rx.try_recv();
      if (!v) co_return -1;
      ++got;
      echo.send(*v);
    }
  }(clock, std::move(rx), std::move(echo_tx)), "select");
  for (int i = 0; i < 5; ++i) {
    tx.send(i);
    ASSERT_EQ(echo_rx.recv_for(10s).value(), i);
  }
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  std::this_thread::sleep_for(5ms);
  EXPECT_EQ(clock.sleepers(), 1u) << "each round cancels its own wake-up";
  clock.advance(60s);
  ASSERT_TRUE(h.wait_for(10s));
  EXPECT_EQ(h.result(), 5);
}

TEST(SteadyClock, RealSleepAndStopWatchEndAWait) {
  async::Runtime rt({.threads = 2});
  auto t0 = std::chrono::steady_clock::now();
  block_on(rt, [](async::Clock& c) -> asio::awaitable<void> { co_await async::sleep_for(c, 20ms); }(rt.clock()));
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 20ms);

  // A long sleep raced against a watch ends as soon as the watch changes.
  auto [stop_tx, stop_rx] = async::make_watch(false);
  auto h = async::spawn(rt.executor(), [](async::Clock& c, async::WatchReceiver<bool> stop) -> asio::awaitable<size_t> {
    async::Deadline d(c, c.now() + 1h);
    co_return co_await async::select(d, stop);
  }(rt.clock(), stop_rx), "race");
  std::this_thread::sleep_for(10ms);
  stop_tx.send(true);
  ASSERT_TRUE(h.wait_for(10s));
  EXPECT_EQ(h.result(), 1u);
}

}  // namespace
