// The hand-over before an update and the reconnect list after the restart.
#include <gtest/gtest.h>

#include "async/runtime.hpp"
#include "host_rig.hpp"
#include "state/grace.hpp"
#include "support/temp_dir.hpp"

namespace tqv_test {
namespace {

using namespace std::chrono_literals;
using HE = host::HostEvent;
using tqv_core::state::GraceEntry;

// Runs the update hand-over against a hand-driven host state: PrepareUpdate saves reconnect grants
// with Unix expiry times, and LoadGrace turns them back into recent sessions on the manual clock.
// A 120 s reconnect window links the two, so a session that ended 100 s ago is saved with 20 s
// left. Commands run in the test's own thread and their state changes can be checked on return;
// the delayed byes and the answer come from a runtime task. The last test follows remembered
// computers from acceptance to forgetting.
const Perm kPerm = perm_of({&Perm::input, &Perm::clipboard});

// Takes a session through request, hello and acceptance, in that order, with the same key
// announced and confirmed. A failing ASSERT leaves only this helper, so the calling test would go
// on.
void admit(HostRig& rig, const std::string& id, const std::string& from_id, const std::string& key,
           std::optional<records::Invite> invite = {}) {
  HostRig::Request r;
  r.from_id = from_id;
  r.from_pub = key;
  r.via_invite = invite;
  rig.incoming(id, r);
  rig.hello(id, key);
  rig.command(host::HostCommand::Accept{id, kPerm});
  ASSERT_EQ(rig.entry(id)->state, host::kSessionActive);
}

TEST(Grace, PrepareUpdateWritesTheListClosesAndAnswersAfterTheByes) {
  tqv_core::async::Runtime rt;
  TempDir dir;
  HostRig rig;
  // The byes and the answer are sent by a task that sleeps on the clock, so this test needs an
  // executor.
  rig.s.executor = rt.executor();

  records::Invite inv;
  inv.invite_id = "inv";
  inv.perm = records::InvitePerm{true, true, true, true};
  // An invited session is closed like the plain one but earns no reconnect grant: "guest" is
  // missing from the expected list below.
  admit(rig, "invited", "guest", "KEY-G", inv);
  admit(rig, "plain", "viewer-1", "KEY-1");
  rig.incoming("waiting");  // not active: left alone
  const auto now = rig.clock->now();
  rig.s.recent_sessions["ended-100"] = host::RecentSession{now - 100s, kPerm, "KEY-2"};
  // 100.2 s ago leaves 19.8 s, which is written as 19: the remaining time is rounded down to whole
  // seconds.
  rig.s.recent_sessions["ended-100.2"] = host::RecentSession{now - 100200ms, kPerm, std::nullopt};
  // Only 0.5 s are left here, which rounds down to 0, so no entry is written.
  rig.s.recent_sessions["ended-119.5"] = host::RecentSession{now - 119500ms, kPerm, "KEY-3"};
  // This viewer is also active in session "plain". The active session must win, with its own
  // permissions, its own key and the full 120 s, instead of 115 s for "OLD".
  rig.s.recent_sessions["viewer-1"] = host::RecentSession{now - 5s, all_perm(), "OLD"};
  // Empties both queues, so that the later checks see only what the update causes.
  rig.take_events();
  rig.take_byes();

  const auto file = dir.path() / "update-grace.json";
  auto [tx, rx] = async::make_oneshot<std::monostate>();
  rig.command(host::HostCommand::PrepareUpdate{file, std::move(tx)});

  // The file is complete when the command returns, before any bye or answer goes out.
  const std::string text = read_file(file);
  EXPECT_EQ(text.find_first_of(" \n"), std::string::npos) << text;
  auto entries = tqv_core::state::grace_entries_from_str(text);
  ASSERT_TRUE(entries) << text;
  std::map<std::string, GraceEntry> by_id;
  for (auto& e : *entries) by_id[e.from_id] = e;
  // The map would merge entries with the same ID, so equal sizes prove that viewer-1 was written
  // once.
  EXPECT_EQ(by_id.size(), entries->size());
  const uint64_t t = rig.unix_time;
  EXPECT_EQ(by_id, (std::map<std::string, GraceEntry>{
                       {"viewer-1", GraceEntry{"viewer-1", kPerm, t + 120, "KEY-1"}},
                       {"ended-100", GraceEntry{"ended-100", kPerm, t + 20, "KEY-2"}},
                       {"ended-100.2", GraceEntry{"ended-100.2", kPerm, t + 19, std::nullopt}},
                   }));
  EXPECT_EQ((*entries)[0].from_id, "viewer-1");  // active sessions come first

  for (const char* id : {"invited", "plain"}) {
    // The entries go at once, although the byes follow later. The inbox stays readable because the
    // stub starter holds it, not the host.
    EXPECT_EQ(rig.entry(id), nullptr);
    EXPECT_EQ(only<SessionMsg::Updating>(rig.inbox(id)).size(), 1u);
  }
  EXPECT_NE(rig.entry("waiting"), nullptr);
  auto ended = only<HE::SessionEnded>(rig.take_events());
  ASSERT_EQ(ended.size(), 2u);
  for (auto& e : ended) EXPECT_EQ(e.reason, "updating");
  EXPECT_EQ(rig.s.recent_sessions.at("viewer-1").viewer_key, "OLD");  // not remembered again

  // The byes go out 300 ms later, the answer 200 ms after them.
  ASSERT_TRUE(rig.clock->wait_for_deadline(rig.clock->now() + 300ms));
  EXPECT_TRUE(rig.take_byes().empty());
  // The wait above made sure that the task is already sleeping; moving the clock earlier could
  // make it count its 300 ms from a later start.
  rig.advance(300ms);
  std::vector<std::string> byes;
  while (byes.size() < 2) {
    // The task runs on a runtime thread, so this waits in real time, with 10 s as the limit for a
    // failure.
    auto m = rig.signal.recv_for(10s);
    ASSERT_TRUE(m);
    auto* b = std::get_if<records::SignalOut::Bye>(&m->body);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->reason, "updating");
    byes.push_back(b->session);
  }
  // Sorted because the order of the two byes is not part of what is tested.
  std::sort(byes.begin(), byes.end());
  EXPECT_EQ(byes, (std::vector<std::string>{"invited", "plain"}));
  // Empty, not Closed: the sender is still held, and the answer is yet to come.
  EXPECT_EQ(rx.try_recv().error(), async::RecvError::Empty);
  ASSERT_TRUE(rig.clock->wait_for_deadline(rig.clock->now() + 200ms));
  rig.advance(200ms);
  EXPECT_TRUE(rx.recv_for(10s).has_value());
}

TEST(Grace, LoadGraceRestoresReconnectsAndDeletesTheFile) {
  TempDir dir;
  HostRig rig;
  const auto file = dir.path() / "update-grace.json";
  const uint64_t t = rig.unix_time;
  // One grant beyond the 120 s window, one that expires exactly now and one with 30 s left.
  write_file(file, tqv_core::state::grace_entries_to_json({GraceEntry{"far", kPerm, t + 500, "KEY-F"},
                                                           GraceEntry{"due", kPerm, t, "KEY-D"},
                                                           GraceEntry{"soon", kPerm, t + 30, "KEY-S"}}));
  rig.command(host::HostCommand::LoadGrace{file});
  EXPECT_FALSE(std::filesystem::exists(file));
  // An expiry equal to the current second already counts as over.
  EXPECT_FALSE(rig.s.recent_sessions.contains("due"));
  ASSERT_TRUE(rig.s.recent_sessions.contains("far"));
  EXPECT_EQ(rig.s.recent_sessions.at("far").ended_at, rig.clock->now());  // the full 120 s
  // 30 s left of 120 s means that the session is taken to have ended 90 s ago.
  EXPECT_EQ(rig.s.recent_sessions.at("soon").ended_at, rig.clock->now() - 90s);

  // The same key comes back without acceptance; another key is asked.
  for (auto [key, admitted] : {std::pair{"KEY-F", true}, std::pair{"KEY-X", false}}) {
    const std::string id = std::string("s-") + key;
    HostRig::Request r;
    r.from_id = "far";
    r.from_pub = key;
    rig.incoming(id, r);
    rig.hello(id, key);
    auto started = only<HE::SessionStarted>(rig.take_events());
    ASSERT_EQ(started.size(), admitted ? 1u : 0u) << key;
    if (admitted) {
      EXPECT_EQ(started[0].access, "reconnect");
      EXPECT_EQ(started[0].perm, kPerm);
    }
  }
  // The shorter grant has run out after its 30 s.
  rig.advance(31s);
  // The tick removes grants that have run out: 90 s + 31 s = 121 s, past the 120 s window.
  rig.tick();
  EXPECT_FALSE(rig.s.recent_sessions.contains("soon"));
}

TEST(Grace, DamagedOrMissingFileLoadsNothing) {
  TempDir dir;
  HostRig rig;
  const auto file = dir.path() / "update-grace.json";
  rig.command(host::HostCommand::LoadGrace{file});  // missing: nothing
  write_file(file, "{not a list");
  rig.command(host::HostCommand::LoadGrace{file});
  // A file that cannot be parsed is deleted as well, so the next load does not meet it again.
  EXPECT_FALSE(std::filesystem::exists(file));
  EXPECT_TRUE(rig.s.recent_sessions.empty());
}

TEST(Grace, RememberedComputers) {
  TempDir dir;
  HostRig rig;
  const auto file = dir.path() / "remembered.json";
  // The file does not exist yet. The load still sets where later changes are saved, as the read
  // below shows.
  rig.command(host::HostCommand::LoadRemembered{file});
  rig.incoming("s1");
  rig.hello("s1", "KEY-A");
  rig.command(host::HostCommand::AcceptAndRemember{"s1", kPerm});
  ASSERT_EQ(rig.entry("s1")->state, host::kSessionActive);
  ASSERT_TRUE(rig.s.remembered.contains("viewer-1"));
  EXPECT_EQ(rig.s.remembered.at("viewer-1").since, rig.unix_time);
  EXPECT_EQ(rig.s.remembered.at("viewer-1").pub_key, "KEY-A");
  EXPECT_NE(read_file(file).find("\"viewer-1\""), std::string::npos);

  // Without a confirmed key: accepted, not remembered.
  HostRig::Request r;
  r.from_id = "viewer-2";
  rig.incoming("s2", r);
  // The request still announces the default KEY-A, but the hello confirms no key, and the
  // announced one is not enough to be remembered.
  rig.hello("s2", std::nullopt);
  rig.command(host::HostCommand::AcceptAndRemember{"s2", kPerm});
  EXPECT_EQ(rig.entry("s2")->state, host::kSessionActive);
  EXPECT_FALSE(rig.s.remembered.contains("viewer-2"));

  // The dates do not follow the key order, so the expected 30, 20, 10 shows a sort by date, newest
  // first.
  rig.s.remembered["a"] = tqv_core::state::Trusted{"a", "A", std::nullopt, kPerm, 10, std::nullopt};
  rig.s.remembered["b"] = tqv_core::state::Trusted{"b", "B", std::nullopt, kPerm, 30, std::nullopt};
  rig.s.remembered["c"] = tqv_core::state::Trusted{"c", "C", std::nullopt, kPerm, 20, std::nullopt};
  // Its date is the rig's current Unix time, which would put it at the head of the list.
  rig.s.remembered.erase("viewer-1");
  auto [tx, rx] = async::make_oneshot<std::vector<host::RememberedInfo>>();
  rig.command(host::HostCommand::ListRemembered{std::move(tx)});
  // No wait is needed: the command has answered by the time it returns.
  auto list = rx.try_recv();
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 3u);
  EXPECT_EQ((*list)[0].since, 30u);
  EXPECT_EQ((*list)[1].since, 20u);
  EXPECT_EQ((*list)[2].since, 10u);

  // Forgetting closes that viewer's sessions as revoked, remembered or not.
  rig.take_events();
  rig.take_byes();
  rig.command(host::HostCommand::ForgetComputer{"viewer-2"});
  EXPECT_EQ(rig.entry("s2"), nullptr);
  // The viewer is told only "closed"; "revoked" appears in the local event.
  EXPECT_EQ(rig.take_byes(), (std::vector<std::pair<std::string, std::string>>{{"s2", "closed"}}));
  auto ended = only<HE::SessionEnded>(rig.take_events());
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0].reason, "revoked");
  // A revoked viewer must not get back in through the reconnect window.
  EXPECT_FALSE(rig.s.recent_sessions.contains("viewer-2"));
}

}  // namespace
}  // namespace tqv_test
