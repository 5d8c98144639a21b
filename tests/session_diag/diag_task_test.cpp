// The session's diagnostics request against a platform whose collection
// waits for the test: one collection at a time, the permission looked at
// again before the send, and the busy flag cleared on every path.
#include "session/task/diag_task.hpp"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "../session_task/running_rig.hpp"
#include "async/runtime.hpp"
#include "platform/fake/fake_platform.hpp"
#include "support/log_capture.hpp"

using nlohmann::json;
using namespace tqv_core;
using namespace tqv_core::session;
using namespace std::chrono_literals;

namespace {

// A platform whose collection stops inside diagnostics() until release(), so that a test can act
// while one is running. Once released it stays released, and later collections pass straight
// through.
class SlowDiagPlatform : public platform::FakePlatform {
 public:
  platform::DiagReport diagnostics() override {
    std::unique_lock lock(mutex_);
    // Counted before the wait, so wait_entered() sees a collection that is still blocked. Both
    // directions share one condition variable, hence notify_all.
    ++entered_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return released_; });
    if (fail_) throw std::runtime_error("collection broke");
    return json{{"v", 1}};
  }
  // Waits for the total number of collections begun so far to reach n. It gives up after 5 s, so a
  // collection that never starts fails the test instead of hanging it.
  bool wait_entered(int n = 1) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, 5s, [&] { return entered_ >= n; });
  }
  void release(bool fail = false) {
    // Both flags change under one lock, so a woken collection cannot see released_ without the
    // matching fail_.
    std::lock_guard lock(mutex_);
    released_ = true;
    fail_ = fail;
    cv_.notify_all();
  }
  int entered() {
    std::lock_guard lock(mutex_);
    return entered_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  int entered_ = 0;
  bool released_ = false;
  bool fail_ = false;
};

// Keeps what the session sent; fails every send when given an error.
class RecordingChannel final : public ControlChannel {
 public:
  explicit RecordingChannel(std::optional<std::string> failure = std::nullopt) : failure_(std::move(failure)) {}
  std::expected<void, std::string> send_text(std::string_view text) override {
    // Read without the lock, as failure_ does not change after construction.
    if (failure_) return std::unexpected(*failure_);
    std::lock_guard lock(mutex_);
    sent_.push_back(json::parse(text));
    return {};
  }
  // Returns a copy made under the lock, since sends can come from another thread than the test's.
  std::vector<json> sent() {
    std::lock_guard lock(mutex_);
    return sent_;
  }

 private:
  std::optional<std::string> failure_;
  std::mutex mutex_;
  std::vector<json> sent_;
};

// A session with the diag permission already granted, a slow platform and a recording channel. The
// member order matters: the runtime is destroyed first, while the platform, the session and the
// channel its tasks use still exist.
struct DiagRun {
  DiagRun() {
    auto [stx, srx] = async::make_queue<records::SignalOut>();
    auto [etx, erx] = async::make_queue<host::SessionEvent>();
    signals = std::move(srx);
    events = std::move(erx);
    shared = std::make_shared<SessionShared>("s1", "v1", platform, std::move(stx), std::move(etx));
    records::Perm perm;
    perm.diag = true;
    shared->perm->set(perm);
  }
  // The destructor body runs before any member goes. Without the release, a test that leaves early
  // on a failed ASSERT would have the runtime waiting for a collection that never returns.
  ~DiagRun() { platform->release(); }

  ControlChannelPtr channel() { return control; }
  // True when a collection was started, false when the request was dropped because one is running.
  bool start(ControlChannelPtr to) { return start_diag(runtime.executor(), runtime.blocking_pool(), shared, to); }
  // Polls the busy flag every 2 ms. The tests read messages and logs only after this returns true,
  // because the flag is cleared last, after the send or the refusal.
  bool idle_within(std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (shared->diag_busy.load()) {
      if (std::chrono::steady_clock::now() >= until) return false;
      std::this_thread::sleep_for(2ms);
    }
    return true;
  }
  std::vector<json> messages() { return control->sent(); }

  tqv_test::LogCapture logs;
  std::shared_ptr<SlowDiagPlatform> platform = std::make_shared<SlowDiagPlatform>();
  // No test reads these two queues; the receivers are kept so that the session's senders have an
  // open other end.
  async::QueueReceiver<records::SignalOut> signals;
  async::QueueReceiver<host::SessionEvent> events;
  SessionSharedPtr shared;
  std::shared_ptr<RecordingChannel> control = std::make_shared<RecordingChannel>();
  // Last, so that it stops before anything its tasks use goes.
  async::Runtime runtime;
};

TEST(SessionDiag, ASecondRequestWhileCollectingIsDroppedAndOneReportGoesOut) {
  DiagRun run;
  ASSERT_TRUE(run.start(run.channel()));
  ASSERT_TRUE(run.platform->wait_entered());
  EXPECT_TRUE(run.shared->diag_busy.load());
  // The first collection is still blocked here, so this request certainly meets a busy session.
  EXPECT_FALSE(run.start(run.channel()));
  run.platform->release();
  ASSERT_TRUE(run.idle_within(5s));
  EXPECT_EQ(run.messages(), (std::vector<json>{json{{"t", "diag_report"}, {"data", {{"v", 1}}}}}));
  EXPECT_EQ(run.platform->entered(), 1);

  // Once done, the next request collects afresh.
  ASSERT_TRUE(run.start(run.channel()));
  // No second release() is needed: released_ is still true from the first.
  ASSERT_TRUE(run.idle_within(5s));
  EXPECT_EQ(run.messages().size(), 2u);
  EXPECT_EQ(run.platform->entered(), 2);
}

TEST(SessionDiag, PermissionWithdrawnDuringTheCollectionSendsNothing) {
  DiagRun run;
  ASSERT_TRUE(run.start(run.channel()));
  ASSERT_TRUE(run.platform->wait_entered());
  // Changed while the collection is blocked, after the request was accepted, so only the look just
  // before the send can stop the report.
  run.shared->perm->with([](std::optional<tqv_core::records::Perm>& p) { p->diag = false; });
  run.platform->release();
  ASSERT_TRUE(run.idle_within(5s));
  EXPECT_TRUE(run.messages().empty());
  EXPECT_EQ(run.logs.count(log::Level::Info, "sesja s1: raport diagnostyczny odrzucony"), 1u);
}

TEST(SessionDiag, AFailedCollectionAnswersWithNull) {
  DiagRun run;
  ASSERT_TRUE(run.start(run.channel()));
  ASSERT_TRUE(run.platform->wait_entered());
  run.platform->release(/*fail=*/true);
  ASSERT_TRUE(run.idle_within(5s));
  // The exception does not leave the viewer without an answer: the report goes out with null as
  // its data.
  EXPECT_EQ(run.messages(), (std::vector<json>{json{{"t", "diag_report"}, {"data", nullptr}}}));
}

TEST(SessionDiag, NoChannelOrAFailedSendLeavesTheSessionReadyForTheNext) {
  DiagRun run;
  // Released up front, so that neither collection below blocks.
  run.platform->release();
  ASSERT_TRUE(run.start(nullptr));
  ASSERT_TRUE(run.idle_within(5s));
  // The missing channel does not prevent the collection; it only leaves nowhere to send the
  // result.
  EXPECT_EQ(run.platform->entered(), 1);

  ASSERT_TRUE(run.start(std::make_shared<RecordingChannel>("channel closed")));
  ASSERT_TRUE(run.idle_within(5s));
  EXPECT_EQ(run.logs.count(log::Level::Debug, "control: wysylanie: channel closed"), 1u);
  EXPECT_TRUE(run.messages().empty());
}

// Lets a blocked collection go before the runtime waits for its pool.
struct Release {
  std::shared_ptr<SlowDiagPlatform> platform;
  ~Release() { platform->release(); }
};

TEST(SessionDiag, TheInboxArmStartsOneCollectionForTwoQuickRequests) {
  auto slow = std::make_shared<SlowDiagPlatform>();
  tqv_test::RunningRig rig(slow);
  // Declared after the rig and so destroyed before it, which also covers an early return from a
  // failed ASSERT.
  Release release{slow};
  records::Perm perm;
  perm.diag = true;
  rig.f.authorize(perm);
  EXPECT_FALSE(rig.handle(SessionMsg::Diag{}));
  ASSERT_TRUE(slow->wait_entered());
  // handle() returns false for the dropped request too, as the session goes on either way. The
  // drop shows only in the single message and the single collection below.
  EXPECT_FALSE(rig.handle(SessionMsg::Diag{}));
  slow->release();
  const auto until = std::chrono::steady_clock::now() + 5s;
  while (rig.f.shared->diag_busy.load() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(2ms);
  EXPECT_FALSE(rig.f.shared->diag_busy.load());
  EXPECT_EQ(rig.control->take(), (std::vector<json>{json{{"t", "diag_report"}, {"data", {{"v", 1}}}}}));
  EXPECT_EQ(slow->entered(), 1);
}

}  // namespace
