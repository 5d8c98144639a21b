// The asynchronous foundation in one include.
//
//   Runtime rt;                                  // io_context on N threads + blocking pool
//   auto [tx, rx] = make_queue<Msg>();           // unbounded; tx copyable, send() never waits
//   auto [otx, orx] = make_oneshot<Reply>();     // one reply; orx sees Closed if otx is dropped
//   auto [wtx, wrx] = make_watch(false);         // current value + change notification
//   auto h = spawn(rt.executor(), task(), "name");  // JoinHandle: co_await h.join() / h.wait_for()
//   co_await run_blocking(rt.blocking_pool(), [] { return slow(); });
//
// A task loop waits on several sources with a fair select and then takes the
// item from the chosen source without waiting:
//
//   Interval tick(clock, 1s);
//   for (;;) switch (co_await select(commands, events, tick, stop)) {
//     case 0: if (auto c = commands.try_recv()) handle(*c); else if (c.error() == RecvError::Closed) co_return; break;
//     case 1: ...
//     case 2: tick.consume(); on_tick(); break;
//     case 3: co_return;                           // stop changed or its sender is gone
//   }
//
// Every timer goes through a Clock (rt.clock() in production, a ManualClock
// in tests: advance() moves time, wait_for_sleepers()/wait_for_deadline() let
// a test wait until the task sleeps). Sources have one consumer each; never
// hold a std::mutex across co_await. Tasks end through their channels; a task
// still suspended when the Runtime shuts down is dropped.
#pragma once

#include "async/clock.hpp"
#include "async/oneshot.hpp"
#include "async/queue.hpp"
#include "async/runtime.hpp"
#include "async/select.hpp"
#include "async/watch.hpp"
