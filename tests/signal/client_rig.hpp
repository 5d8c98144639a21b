// A signalling client under test: a runtime, a manual clock, the three
// channel ends that the host service would hold, and helpers to step time.
#pragma once

#include <gtest/gtest.h>

#include <thread>

#include "async/runtime.hpp"
#include "signal/signal_client.hpp"
#include "support/log_capture.hpp"
#include "support/wait_scale.hpp"

namespace tqv_test {

namespace async = tqv_core::async;
namespace sig = tqv_core::signal;
using tqv_core::records::SignalIn;
using tqv_core::records::SignalOut;

class ClientRig {
 public:
  ClientRig() {
    auto [otx, orx] = async::make_queue<SignalOut>();
    out_tx = std::move(otx);
    out_rx_ = std::move(orx);
    auto [etx, erx] = async::make_queue<sig::SignalEvent>();
    events_tx_ = std::move(etx);
    events = std::move(erx);
    auto [stx, srx] = async::make_watch(false);
    stop_tx = std::move(stx);
    stop_rx_ = std::move(srx);
  }
  ~ClientRig() {
    if (started_) {
      stop_tx = async::WatchSender<bool>();  // the sender going away also means stop
      EXPECT_TRUE(task.wait_for(std::chrono::seconds(20))) << "client task did not end";
    }
  }

  void start(sig::SignalConfig config, std::string extra_ca = {}) {
    sig::SignalClientOptions options;
    options.clock = clock;
    options.extra_ca_file = std::move(extra_ca);
    task = sig::start_signal_client(rt.executor(), std::move(config), std::move(out_rx_), std::move(events_tx_),
                                    std::move(stop_rx_), options);
    started_ = true;
  }

  sig::SignalEvent next_event(std::chrono::seconds limit = std::chrono::seconds(20)) {
    auto e = events.recv_for(limit);
    if (!e) {
      ADD_FAILURE() << "no event";
      return sig::SignalEvent{sig::SignalEvent::Disconnected{9999}};
    }
    return std::move(*e);
  }

  // The delay of the next event, which must be Disconnected.
  std::uint64_t next_disconnect() {
    auto e = next_event();
    auto* d = std::get_if<sig::SignalEvent::Disconnected>(&e.event);
    if (!d) {
      ADD_FAILURE() << "expected Disconnected, got variant " << e.event.index();
      return 0;
    }
    return d->retry_in_secs;
  }

  bool no_event_now() {
    auto e = events.try_recv();
    return !e.has_value();
  }

  // Waits until the task sleeps until now + d, then moves time on by d.
  void step(std::chrono::seconds d) {
    ASSERT_TRUE(clock->wait_for_deadline(clock->now() + d)) << "no sleeper at +" << d.count() << "s";
    clock->advance(d);
  }

  bool ended(std::chrono::seconds limit = std::chrono::seconds(10)) { return task.wait_for(limit); }

  async::Runtime rt{{.threads = 2}};
  std::shared_ptr<async::ManualClock> clock = std::make_shared<async::ManualClock>();
  async::QueueSender<SignalOut> out_tx;
  async::QueueReceiver<sig::SignalEvent> events;
  async::WatchSender<bool> stop_tx;
  async::JoinHandle<void> task;

 private:
  async::QueueReceiver<SignalOut> out_rx_;
  async::QueueSender<sig::SignalEvent> events_tx_;
  async::WatchReceiver<bool> stop_rx_;
  bool started_ = false;
};

// Polls the log capture until `n` records at the level contain the text
// (the limit scales with the run).
inline bool wait_log(const LogCapture& logs, tqv_core::log::Level level, const std::string& text, std::size_t n = 1,
                     std::chrono::seconds limit = std::chrono::seconds(20)) {
  auto until = std::chrono::steady_clock::now() + scaled(limit);
  while (std::chrono::steady_clock::now() < until) {
    if (logs.count(level, text) >= n) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

}  // namespace tqv_test
