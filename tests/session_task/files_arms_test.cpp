// The transfer arms of a running session over its clipboard exchange:
// offers and requests start their tasks, cancellations by either side, the
// host user's answer and the own-device switch.
#include <gtest/gtest.h>

#include <thread>

#include "clip/clip_session.hpp"
#include "running_rig.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

using nlohmann::json;
using namespace tqv_core;
using namespace tqv_core::session;
using namespace std::chrono_literals;
using M = SessionMsg;

namespace {

struct FilesRig {
  tqv_test::TempDir cache;
  tqv_test::ScopedEnv env;
  tqv_test::RunningRig rig;

  FilesRig() {
    env.set("XDG_CACHE_HOME", cache.path().string());
    auto& s = *rig.f.shared;
    s.clip = clip::ClipSession::create(s.session_id, s.platform, s.perm, s.events,
                                       clip::ClipRuntime{rig.rt.blocking, rig.f.clock});
    rig.running->set_control(rig.control);
    rig.handle(M::Authorized{tqv_test::perm_all(true)});
    rig.control->take();
  }
  clip::ClipSession& clip() { return *rig.f.shared->clip; }
  // Control messages until one of kind `t` has come (real time, bounded).
  std::vector<json> until(const std::string& t) {
    std::vector<json> seen;
    for (const auto until = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < until;) {
      for (auto& m : rig.control->take()) seen.push_back(std::move(m));
      for (const auto& m : seen)
        if (m.value("t", "") == t) return seen;
      std::this_thread::sleep_for(1ms);
    }
    ADD_FAILURE() << "no " << t;
    return seen;
  }
  bool incoming(std::uint32_t id) {
    std::lock_guard lock(clip().incoming_mutex);
    return clip().incoming.contains(id);
  }
};

TEST(FilesArms, OfferThenCancelByEitherSide) {
  FilesRig r;
  EXPECT_FALSE(r.rig.handle(M::FilesOffer{5, {{0, "a.txt", 3, false}}}));
  auto seen = r.until("files_get");
  EXPECT_EQ(seen.back(), (json{{"t", "files_get"}, {"id", 5}}));
  EXPECT_TRUE(r.incoming(5));

  // The viewer's own cancel: reported, nothing more said to it.
  EXPECT_FALSE(r.rig.handle(M::FilesCancel{5}));
  EXPECT_FALSE(r.incoming(5));
  auto sent = r.rig.control->take();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["t"], "xfer");
  EXPECT_EQ(sent[0]["state"], "cancelled");

  // The host user's cancel tells the viewer why.
  r.rig.handle(M::FilesOffer{6, {{0, "b.txt", 3, false}}});
  r.until("files_get");
  r.rig.handle(M::CancelTransfer{6});
  sent = r.rig.control->take();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0]["state"], "cancelled");
  EXPECT_EQ(sent[1], (json{{"t", "files_cancel"}, {"id", 6}, {"reason", "cancelled_by_host"}}));
}

TEST(FilesArms, RequestAnswerAndOwnDeviceSwitch) {
  FilesRig r;
  r.rig.handle(M::FilesGet{77});
  EXPECT_EQ(r.until("files_cancel").back(), (json{{"t", "files_cancel"}, {"id", 77}, {"reason", "unknown_offer"}}));

  auto [tx, rx] = async::make_oneshot<bool>();
  {
    std::lock_guard lock(r.clip().requests_mutex);
    r.clip().requests.emplace(9, std::move(tx));
  }
  r.rig.handle(M::AnswerFileRequest{9, true});
  EXPECT_EQ(rx.try_recv().value(), true);

  r.rig.handle(M::OwnDeviceFiles{true});
  EXPECT_TRUE(r.clip().files_without_approval.load());
  r.rig.handle(M::OwnDeviceFiles{false});
  EXPECT_FALSE(r.clip().files_without_approval.load());
}

}  // namespace
