/*
 * Checks the queue, one-shot, watch and select primitives that carry values between plain threads
 * and coroutines on the runtime. Most tests make a sender and receiver pair, move one end into a
 * thread or task, and compare what arrives and how the end of the channel is reported. Lifetime is
 * part of what is tested: a receiver learns of the close when the last sender goes, so tests that
 * wait for it must first drop their own copy. Coroutine lambdas take their channel ends as
 * parameters, which live in the coroutine's frame, rather than as captures, which would die with
 * the lambda object.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <thread>

#include "async/oneshot.hpp"
#include "async/queue.hpp"
#include "async/runtime.hpp"
#include <boost/asio/this_coro.hpp>
#include "async/watch.hpp"
#include "block_on.hpp"

namespace {

namespace async = tqv_core::async;
namespace asio = boost::asio;
using async::RecvError;
using tqv_test::block_on;

// Closed is reported only once the queue is drained: with two sends and no senders left, the calls
// give 0, 1 and then Closed, while a living sender makes the third call give Empty.
TEST(Queue, TryRecvStates) {
  struct Case {
    const char* name;
    int sends;
    bool drop_senders;
    std::vector<std::expected<int, RecvError>> expect;
  };
  const std::vector<Case> cases = {
      {"empty open", 0, false, {std::unexpected(RecvError::Empty)}},
      {"empty closed", 0, true, {std::unexpected(RecvError::Closed)}},
      {"items then closed", 2, true, {0, 1, std::unexpected(RecvError::Closed)}},
      {"items then empty", 2, false, {0, 1, std::unexpected(RecvError::Empty)}},
  };
  for (const auto& c : cases) {
    auto [tx, rx] = async::make_queue<int>();
    auto clone = tx;
    for (int i = 0; i < c.sends; ++i) clone.send(i);
    if (c.drop_senders) {
      // Assigning an empty sender lets go of the old one. Both the original and the clone must go,
      // since either one keeps the queue open.
      tx = async::QueueSender<int>();
      clone = async::QueueSender<int>();
    }
    for (const auto& e : c.expect) EXPECT_EQ(rx.try_recv(), e) << c.name;
  }
}

TEST(Queue, SendAfterReceiverGoneIsDroppedAndReported) {
  auto [tx, rx] = async::make_queue<std::shared_ptr<int>>();
  auto item = std::make_shared<int>(7);
  tx.send(item);
  // One reference is the test's own, the other is the queued copy.
  EXPECT_EQ(item.use_count(), 2);
  { auto gone = std::move(rx); }
  EXPECT_EQ(item.use_count(), 1) << "queued items are released with the receiver";
  EXPECT_TRUE(tx.receiver_gone());
  EXPECT_FALSE(tx.send(item));
  // The refused send kept no copy of the item.
  EXPECT_EQ(item.use_count(), 1);
}

TEST(Queue, CoroutineWaitsForItemsAndSeesClose) {
  async::Runtime rt;
  auto [tx, rx] = async::make_queue<std::string>();
  // The sender moves into the thread's function and goes when the thread ends; that close is what
  // ends the receive loop below. The sleep gives the coroutine time to be waiting before the first
  // item arrives.
  std::thread producer([tx = std::move(tx)]() mutable {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    tx.send("a");
    tx.send("b");
  });
  auto got = block_on(rt, [](async::QueueReceiver<std::string> rx) -> asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> out;
    while (auto v = co_await rx.recv()) out.push_back(*v);
    co_return out;
  }(std::move(rx)));
  producer.join();
  EXPECT_EQ(got, (std::vector<std::string>{"a", "b"}));
}

TEST(Queue, BlockingReceiveTimesOutThenGetsItem) {
  auto [tx, rx] = async::make_queue<int>();
  // The sender is still alive, so a timeout gives Empty, not Closed.
  EXPECT_EQ(rx.recv_for(std::chrono::milliseconds(5)).error(), RecvError::Empty);
  std::thread t([&] { tx.send(3); });
  EXPECT_EQ(rx.recv_for(std::chrono::seconds(10)).value(), 3);
  t.join();
}

// Many producers on plain threads and on the runtime's threads; the single
// consumer must see every item once, each producer's items in order, and the
// close once the last sender goes.
TEST(Queue, ManyProducersOnManyThreads) {
  constexpr int kThreads = 6, kTasks = 6, kPerProducer = 3000;
  async::Runtime rt({.threads = 4});
  auto [tx, rx] = async::make_queue<std::pair<int, int>>();
  auto consumer = async::spawn(rt.executor(),
      [](async::QueueReceiver<std::pair<int, int>> rx) -> asio::awaitable<std::map<int, int>> {
        std::map<int, int> next;
        while (auto v = co_await rx.recv()) {
          auto [producer, seq] = *v;
          // A missing map entry starts at 0, so each producer's first item must be 0. A lost,
          // repeated or swapped item throws, which leaves the task without a value and fails the
          // has_value check below.
          if (next[producer] != seq) throw std::runtime_error("out of order");
          next[producer] = seq + 1;
        }
        co_return next;
      }(std::move(rx)), "consumer");

  std::vector<std::thread> threads;
  for (int p = 0; p < kThreads; ++p)
    threads.emplace_back([p, tx]() {
      for (int i = 0; i < kPerProducer; ++i) tx.send({p, i});
    });
  for (int p = kThreads; p < kThreads + kTasks; ++p)
    async::spawn(rt.executor(), [](int p, async::QueueSender<std::pair<int, int>> tx) -> asio::awaitable<void> {
      for (int i = 0; i < kPerProducer; ++i) {
        tx.send({p, i});
        // Goes back through the executor at i = 0, 500, 1000 and so on, so the producer tasks take
        // turns on the four threads instead of each running to its end.
        if (i % 500 == 0) co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
      }
    }(p, tx), "producer");
  // The test's own sender has to go too, or the consumer would never see the close and the wait
  // below would time out.
  tx = {};
  for (auto& t : threads) t.join();

  // The joins above cover only the plain threads. The producer tasks need no join: each holds a
  // sender until it is done, so the consumer cannot finish before them.
  ASSERT_TRUE(consumer.wait_for(std::chrono::seconds(60)));
  ASSERT_TRUE(consumer.result().has_value());
  const auto& next = *consumer.result();
  ASSERT_EQ(next.size(), static_cast<size_t>(kThreads + kTasks));
  for (auto& [p, n] : next) EXPECT_EQ(n, kPerProducer) << "producer " << p;
}

TEST(OneShot, DeliversOnceOrReportsSenderGone) {
  {
    auto [tx, rx] = async::make_oneshot<int>();
    EXPECT_EQ(rx.try_recv().error(), RecvError::Empty);
    EXPECT_TRUE(tx.send(5));
    EXPECT_FALSE(tx.send(6)) << "a second send is refused";
    EXPECT_EQ(rx.try_recv().value(), 5);
    // Once the value is taken the channel is spent: Closed, not Empty, although `tx` is still in
    // scope.
    EXPECT_EQ(rx.try_recv().error(), RecvError::Closed);
  }
  {
    auto [tx, rx] = async::make_oneshot<int>();
    { auto gone = std::move(tx); }
    EXPECT_EQ(rx.try_recv().error(), RecvError::Closed);
  }
  {
    auto [tx, rx] = async::make_oneshot<int>();
    { auto gone = std::move(rx); }
    EXPECT_TRUE(tx.receiver_gone());
    EXPECT_FALSE(tx.send(1));
  }
}

TEST(OneShot, RepliesAcrossThreads) {
  async::Runtime rt({.threads = 3});
  // A coroutine asks a plain worker thread and waits for the reply, many times.
  auto [req_tx, req_rx] = async::make_queue<std::pair<int, async::OneShotSender<int>>>();
  std::thread worker([rx = std::move(req_rx)]() mutable {
    for (;;) {
      auto r = rx.recv_for(std::chrono::seconds(30));
      // Ends the worker on the close, or after 30 seconds without a request.
      if (!r) return;
      r->second.send(r->first * 2);
    }
  });
  auto sum = block_on(rt, [](async::QueueSender<std::pair<int, async::OneShotSender<int>>> tx) -> asio::awaitable<long> {
    long sum = 0;
    for (int i = 0; i < 2000; ++i) {
      auto [rtx, rrx] = async::make_oneshot<int>();
      tx.send({i, std::move(rtx)});
      auto v = co_await rrx.recv();
      // The true sum cannot be negative, so -1 marks a lost reply.
      if (!v) co_return -1;
      sum += *v;
    }
    co_return sum;
  }(req_tx));
  // The coroutine got a copy, so this one still holds the queue open; without dropping it the join
  // would wait out the worker's 30 second limit.
  req_tx = {};
  worker.join();
  // Twice the sum of 0 to 1999: 2 * 1999000 = 3998000.
  EXPECT_EQ(sum, 2L * (1999L * 2000L / 2));

  // A sender dropped unsent wakes the waiting coroutine with none.
  auto [tx, rx] = async::make_oneshot<int>();
  std::thread dropper([tx = std::move(tx)]() mutable {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    auto gone = std::move(tx);
  });
  auto none = block_on(rt, [](async::OneShotReceiver<int> rx) -> asio::awaitable<bool> {
    co_return !(co_await rx.recv()).has_value();
  }(std::move(rx)));
  dropper.join();
  EXPECT_TRUE(none);
}

TEST(Watch, ChangesAndSenderGone) {
  auto [tx, rx] = async::make_watch<int>(0);
  // The initial value does not count as a change.
  EXPECT_FALSE(rx.has_changed());
  auto late = tx.subscribe();
  tx.send(1);
  EXPECT_TRUE(rx.has_changed());
  EXPECT_EQ(rx.get_and_mark(), 1);
  EXPECT_FALSE(rx.has_changed());
  EXPECT_TRUE(late.has_changed()) << "each receiver keeps its own mark";
  // A copy takes over the mark of its source: `rx` has already seen 1, so the copy has nothing
  // new.
  auto copy = rx;
  EXPECT_FALSE(copy.has_changed());
  { auto gone = std::move(tx); }
  EXPECT_TRUE(rx.has_changed()) << "the sender going away counts as a change";
  EXPECT_TRUE(rx.sender_gone());
  // The last value can still be read after the sender is gone.
  EXPECT_EQ(rx.get(), 1);
}

// Many receivers on the runtime each wait for the final value while a plain
// thread sets values; every one sees the last value, then the sender's end.
TEST(Watch, ManyReceiversOnManyThreads) {
  constexpr int kReceivers = 16, kValues = 500;
  async::Runtime rt({.threads = 4});
  auto [tx, rx] = async::make_watch<int>(0);
  std::vector<async::JoinHandle<int>> handles;
  for (int i = 0; i < kReceivers; ++i)
    handles.push_back(async::spawn(rt.executor(), [](async::WatchReceiver<int> rx) -> asio::awaitable<int> {
      int last = rx.get_and_mark();
      while (co_await rx.changed()) {
        int v = rx.get();
        // A receiver may skip values when the setter is faster, so only a step backwards is an
        // error; the result after the loop must still be the last value, 500.
        if (v < last) co_return -1;  // values only grow
        last = v;
      }
      co_return rx.get();
    }(rx), "watcher"));
  // The sender is moved in so that it goes when the thread ends; otherwise the watchers would wait
  // for another change and never return.
  std::thread setter([tx = std::move(tx)]() mutable {
    for (int v = 1; v <= kValues; ++v) tx.send(v);
  });
  setter.join();
  for (auto& h : handles) {
    ASSERT_TRUE(h.wait_for(std::chrono::seconds(30)));
    EXPECT_EQ(h.result().value(), kValues);
  }
}

TEST(Select, PicksAReadySourceAndStartsAtRandom) {
  async::Runtime rt({.threads = 2});
  auto [atx, arx] = async::make_queue<int>();
  auto [btx, brx] = async::make_queue<int>();
  auto [ctx, crx] = async::make_queue<int>();
  // Both a and c always hold items; b never does. Fair polling serves both.
  for (int i = 0; i < 400; ++i) {
    atx.send(i);
    ctx.send(i);
  }
  auto counts = block_on(rt, [](async::QueueReceiver<int>& a, async::QueueReceiver<int>& b,
                                async::QueueReceiver<int>& c) -> asio::awaitable<std::array<int, 3>> {
    std::array<int, 3> n{};
    for (int i = 0; i < 400; ++i) {
      // Gives the position of the ready source in the argument list; the item itself is taken by
      // the try_recv that follows.
      auto k = co_await async::select(a, b, c);
      ++n[k];
      if (k == 0) (void)a.try_recv();
      if (k == 2) (void)c.try_recv();
    }
    co_return n;
  }(arx, brx, crx));
  EXPECT_EQ(counts[1], 0);
  // Polling from a fixed start would give 400 and 0. A random start gives about 200 each, so a
  // bound of 100 leaves wide room for chance.
  EXPECT_GT(counts[0], 100);
  EXPECT_GT(counts[2], 100);

  // A source that turns ready later wakes the select.
  std::thread later([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    btx.send(9);
  });
  // `dtx` stays in scope so that this queue is open and empty, and only the late item can end the
  // select.
  auto [dtx, drx] = async::make_queue<int>();
  auto k = block_on(rt, [](async::QueueReceiver<int>& b, async::QueueReceiver<int>& d) -> asio::awaitable<size_t> {
    // The order is d, b, so the item sent to b gives 1.
    co_return co_await async::select(d, b);
  }(brx, drx));
  later.join();
  EXPECT_EQ(k, 1u);
}

}  // namespace
