// Stands in for the signalling client of a real host service: keeps the
// host's channel ends and ends when told to stop.
#pragma once

#include <condition_variable>
#include <mutex>
#include <optional>

#include "async/async.hpp"
#include "host/host_handle.hpp"

namespace tqv_test {

// The function from starter stores the channel ends here and the test then works on them from its
// own thread. That function and the task it spawns both keep a pointer to this object, so it must
// outlive them.
struct StubSignal {
  std::mutex mutex;
  std::condition_variable cv;
  std::optional<tqv_core::signal::SignalConfig> config;
  tqv_core::async::QueueReceiver<tqv_core::records::SignalOut> out;
  tqv_core::async::QueueSender<tqv_core::signal::SignalEvent> events;
  // Atomic because the task sets it on the executor's thread while a test may read it from
  // another.
  std::atomic<bool> stopped{false};

  tqv_core::host::SignalStart starter(boost::asio::any_io_executor ex) {
    return [this, ex](tqv_core::signal::SignalConfig c, tqv_core::async::QueueReceiver<tqv_core::records::SignalOut> o,
                      tqv_core::async::QueueSender<tqv_core::signal::SignalEvent> e,
                      tqv_core::async::WatchReceiver<bool> stop) {
      {
        // All three fields change under one lock, so whoever sees config set also finds out and
        // events in place.
        std::lock_guard lock(mutex);
        config = std::move(c);
        out = std::move(o);
        events = std::move(e);
      }
      cv.notify_all();
      return tqv_core::async::spawn(ex, run(std::move(stop)), "stub-signal");
    };
  }
  // The receiver is a by-value parameter and so lives in the coroutine frame for as long as the
  // task waits. The value is tested before each wait, so a stop that was already set ends the task
  // at once.
  boost::asio::awaitable<void> run(tqv_core::async::WatchReceiver<bool> stop) {
    while (!stop.get()) co_await stop.changed();
    stopped = true;
  }
  bool wait_started() {
    std::unique_lock lock(mutex);
    // The predicate covers a start that came before the wait as well as spurious wake-ups. False
    // means that ten seconds passed without a start.
    return cv.wait_for(lock, std::chrono::seconds(10), [&] { return config.has_value(); });
  }
  // Call it only after wait_started has returned true, because events is not connected before
  // that.
  void send(tqv_core::records::SignalIn msg) {
    events.send(tqv_core::signal::SignalEvent{tqv_core::signal::SignalEvent::Message{std::move(msg)}});
  }
  // (session, reason) of the byes sent so far.
  std::vector<std::pair<std::string, std::string>> byes() {
    // Reading empties the queue: each bye is returned once, and messages of other kinds are
    // dropped on the way.
    std::vector<std::pair<std::string, std::string>> got;
    while (auto m = out.try_recv())
      if (auto* b = std::get_if<tqv_core::records::SignalOut::Bye>(&m->body)) got.emplace_back(b->session, b->reason);
    return got;
  }
};

}  // namespace tqv_test
