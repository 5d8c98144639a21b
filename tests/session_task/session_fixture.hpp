// One session's shared state on a fake platform and a manual clock, with its
// report and inbox queues, for the tests of the control reader, the
// dispatcher, the input path and the inbox arms.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "async/clock.hpp"
#include "async/queue.hpp"
#include "platform/fake/fake_platform.hpp"
#include "session/session_msg.hpp"
#include "session/task/control_channel.hpp"
#include "session/task/session_shared.hpp"

namespace tqv_test {

// A control channel that keeps what is sent; optionally failing.
class RecordingControl final : public tqv_core::session::ControlChannel {
 public:
  // Keeps each text parsed, so tests compare JSON rather than strings; text that is not JSON
  // throws here. A failing send returns the error and records nothing.
  std::expected<void, std::string> send_text(std::string_view text) override {
    std::lock_guard lock(mutex_);
    if (fail) return std::unexpected(std::string("kanal zamkniety"));
    sent_.push_back(nlohmann::json::parse(text));
    return {};
  }
  // Takes what was sent so far.
  std::vector<nlohmann::json> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(sent_, {});
  }
  // Goes through take(), so it empties the record too, and must not hold mutex_ itself, as take()
  // locks it. A message without "t" gives an empty string.
  std::vector<std::string> kinds() {
    std::vector<std::string> out;
    for (const auto& m : take()) out.push_back(m.value("t", ""));
    return out;
  }
  // Written without mutex_, so set it while no other thread can be sending.
  bool fail = false;

 private:
  std::mutex mutex_;
  std::vector<nlohmann::json> sent_;
};

struct SessionFixture {
  explicit SessionFixture(std::shared_ptr<tqv_core::platform::FakePlatform> on = nullptr) {
    // Must come before shared is made, which is given the platform; with null, the one from the
    // member initializer stays.
    if (on) platform = std::move(on);
    auto [stx, srx] = tqv_core::async::make_queue<tqv_core::records::SignalOut>();
    auto [etx, erx] = tqv_core::async::make_queue<tqv_core::host::SessionEvent>();
    auto [itx, irx] = tqv_core::async::make_queue<tqv_core::session::SessionMsg>();
    signals = std::move(srx);
    events = std::move(erx);
    inbox_tx = std::move(itx);
    inbox = std::move(irx);
    // shared gets the sending ends of signals and events, while the fixture keeps both ends of the
    // inbox, so that tests can post to it and read it back.
    shared = std::make_shared<tqv_core::session::SessionShared>("s1", "v1", platform, std::move(stx),
                                                                std::move(etx), clock);
    // Set by hand, because no offer's binding is checked in this fixture.
    shared->dtls_verified = true;
  }

  void authorize(tqv_core::records::Perm perm) {
    shared->perm->set(perm);
  }
  // Drains the inbox without waiting: a second call returns only what came since, and a message
  // another thread posts later is missed.
  std::vector<tqv_core::session::SessionMsg::Body> posted() {
    std::vector<tqv_core::session::SessionMsg::Body> out;
    while (auto m = inbox.try_recv()) out.push_back(std::move(m->body));
    return out;
  }
  std::vector<tqv_core::host::SessionEvent::Body> reported() {
    std::vector<tqv_core::host::SessionEvent::Body> out;
    while (auto e = events.try_recv()) out.push_back(std::move(e->body));
    return out;
  }

  std::shared_ptr<tqv_core::async::ManualClock> clock = std::make_shared<tqv_core::async::ManualClock>();
  std::shared_ptr<tqv_core::platform::FakePlatform> platform = std::make_shared<tqv_core::platform::FakePlatform>();
  tqv_core::async::QueueReceiver<tqv_core::records::SignalOut> signals;
  tqv_core::async::QueueReceiver<tqv_core::host::SessionEvent> events;
  tqv_core::async::QueueSender<tqv_core::session::SessionMsg> inbox_tx;
  tqv_core::async::QueueReceiver<tqv_core::session::SessionMsg> inbox;
  std::shared_ptr<tqv_core::session::SessionShared> shared;
};

inline tqv_core::records::Perm perm_all(bool value) {
  tqv_core::records::Perm p;
  // A permission not named in this chain keeps its default, so a new one has to be added here.
  p.input = p.clipboard = p.files = p.files_from_host = p.audio = p.restart = p.diag = p.recording = value;
  return p;
}

}  // namespace tqv_test
