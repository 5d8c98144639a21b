// The host clipboard watcher in a running session: it starts with the
// authorisation (not before, and not without a control channel), takes what
// the clipboard held then as known, and stops once the session has ended.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "running_rig.hpp"
#include "session/task/viewer_dispatch.hpp"

using nlohmann::json;
using namespace tqv_core;
using namespace tqv_core::session;
using namespace std::chrono_literals;
using M = SessionMsg;

namespace {

records::Perm clipboard_perm() {
  records::Perm p;
  p.clipboard = true;
  return p;
}

// A rig whose session has a clip session, as the session task makes it.
struct ClipRig {
  ClipRig() {
    rig.f.shared->clip = clip::ClipSession::create("s1", rig.f.platform, rig.f.shared->perm, rig.f.shared->events,
                                                   clip::ClipRuntime{&rig.runtime->blocking_pool(), rig.f.clock});
    rig.running->set_control(rig.control);
  }

  // The texts of the "clip" messages sent so far.
  std::vector<std::string> clips() {
    std::vector<std::string> out;
    for (const auto& m : rig.control->take())
      if (m.value("t", "") == "clip") out.push_back(m.value("text", ""));
    return out;
  }

  // Moves the manual clock through `span` of watcher cycles, a quarter of a
  // cycle at a time with real time for each; the clips sent meanwhile.
  std::vector<std::string> run_for(std::chrono::seconds span) {
    std::vector<std::string> out;
    for (const auto until = rig.f.clock->now() + span; rig.f.clock->now() < until;) {
      std::this_thread::sleep_for(30ms);
      rig.f.clock->advance(250ms);
      for (auto& t : clips()) out.push_back(std::move(t));
    }
    std::this_thread::sleep_for(30ms);
    for (auto& t : clips()) out.push_back(std::move(t));
    return out;
  }

  // Moves the clock on until a clip is sent (at most 10 s of real time).
  std::vector<std::string> wait_clip() {
    for (const auto limit = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < limit;) {
      if (auto out = clips(); !out.empty()) return out;
      std::this_thread::sleep_for(20ms);
      rig.f.clock->advance(250ms);
    }
    return {};
  }

  tqv_test::RunningRig rig;
};

// A clipboard whose text reads wait, once armed, until released: a read the
// toolkit is slow to answer.
class HeldClipboard : public platform::MemoryClipboard {
 public:
  std::expected<std::string, std::string> get_text() override {
    if (armed.exchange(false)) {
      reading.set_value();
      release.get_future().wait();
    }
    return MemoryClipboard::get_text();
  }
  std::atomic<bool> armed{false};
  std::promise<void> reading;
  std::promise<void> release;
};

}  // namespace

// The viewer's text arrives while the authorisation still reads what the
// clipboard held: it stays the known text, so the watcher does not send it
// back as a copy made on the host.
TEST(SessionClipArms, AViewerTextDuringTheAuthorisationsReadIsNotSentBack) {
  ClipRig c;
  auto& rig = c.rig;
  auto board = std::make_shared<HeldClipboard>();
  ASSERT_TRUE(board->set_text("przed"));
  rig.f.platform->set_clipboard_provider(board);
  board->armed = true;
  auto reading = board->reading.get_future();
  auto authorised = std::async(std::launch::async, [&] { return rig.handle(M::Authorized{clipboard_perm()}); });
  ASSERT_EQ(reading.wait_for(10s), std::future_status::ready);
  // The control channel's reader hands the viewer's text over (its write
  // waits for the clipboard, which the read holds).
  std::thread viewer([&] { dispatch_viewer_msg(*rig.f.shared, rig.f.inbox_tx, records::ViewerMsg{records::ViewerMsg::Clip{"z podgladu"}}); });
  for (int i = 0; i < 1000 && rig.f.shared->last_clip_text->get() != std::optional<std::string>("z podgladu"); ++i)
    std::this_thread::sleep_for(5ms);
  ASSERT_EQ(rig.f.shared->last_clip_text->get(), std::optional<std::string>("z podgladu"));
  board->release.set_value();
  EXPECT_FALSE(authorised.get());
  viewer.join();
  EXPECT_EQ(rig.f.shared->last_clip_text->get(), std::optional<std::string>("z podgladu"));
  EXPECT_TRUE(c.run_for(3s).empty()) << "the viewer's own text went back to it";
}

TEST(SessionClipArms, TheWatcherStartsWithTheAuthorisationAndStopsAfterTheEnd) {
  ClipRig c;
  auto& rig = c.rig;
  rig.f.platform->set_clipboard_text("przed");

  // Before authorisation nothing looks at the clipboard: a change goes
  // nowhere and the last known text is not touched.
  rig.f.platform->set_clipboard_text("zmiana przed");
  EXPECT_TRUE(c.run_for(3s).empty());
  EXPECT_FALSE(rig.f.shared->last_clip_text->get());

  // What the clipboard holds at authorisation is known, not sent; the next
  // change goes out within a cycle.
  const auto cells_before = rig.f.shared->last_clip_text.use_count();
  EXPECT_FALSE(rig.handle(M::Authorized{clipboard_perm()}));
  EXPECT_GT(rig.f.shared->last_clip_text.use_count(), cells_before) << "a watcher holds the text cell";
  rig.control->take();
  EXPECT_EQ(rig.f.shared->last_clip_text->get(), "zmiana przed");
  EXPECT_TRUE(c.run_for(2s).empty());
  rig.f.platform->set_clipboard_text("po");
  EXPECT_EQ(c.wait_clip(), std::vector<std::string>{"po"});

  // After the end the watcher stops at the top of its next cycle (the one
  // it was waiting for still runs) and lets go of the session's cells.
  rig.end();
  bool gone = false;
  for (const auto limit = std::chrono::steady_clock::now() + 10s; !gone && std::chrono::steady_clock::now() < limit;) {
    std::this_thread::sleep_for(20ms);
    rig.f.clock->advance(250ms);
    gone = rig.f.shared->last_clip_text.use_count() == cells_before;
  }
  EXPECT_TRUE(gone) << "the watcher still runs";
  rig.control->take();
  rig.f.platform->set_clipboard_text("po koncu");
  EXPECT_TRUE(c.run_for(3s).empty());
  EXPECT_EQ(rig.f.shared->last_clip_text->get(), "po");
}

TEST(SessionClipArms, WithoutAControlChannelNoWatcherStarts) {
  ClipRig c;
  auto& rig = c.rig;
  rig.running->set_control(nullptr);
  rig.f.platform->set_clipboard_text("przed");
  EXPECT_FALSE(rig.handle(M::Authorized{clipboard_perm()}));
  EXPECT_EQ(rig.f.shared->last_clip_text->get(), "przed");
  // A watcher would note the new text as sent even with nobody to send to.
  rig.f.platform->set_clipboard_text("po");
  c.run_for(3s);
  EXPECT_EQ(rig.f.shared->last_clip_text->get(), "przed");
}
