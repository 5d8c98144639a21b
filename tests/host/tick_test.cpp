// The host tick: invitation limits, the hello and answer deadlines, and the
// age of reconnect records.
#include <gtest/gtest.h>

#include "host_rig.hpp"

namespace tqv_test {
namespace {

using namespace std::chrono_literals;
using HE = host::HostEvent;

// Brings a session to the active state without a user's consent: neither the host's record nor the
// viewer's invitation requires acceptance. The host's record sets no limit of its own, so the
// viewer's limit is the one in force.
void admit_invited(HostRig& rig, const std::string& id, uint64_t limit) {
  rig.command(host::HostCommand::AddInvite{host::InviteTerms{"inv", std::nullopt, std::nullopt, all_perm(), false}});
  records::Invite inv;
  inv.invite_id = "inv";
  inv.perm = records::InvitePerm{true, true, false, false};
  inv.require_accept = false;
  inv.session_limit_secs = limit;
  HostRig::Request r;
  r.via_invite = inv;
  rig.incoming(id, r);
  rig.advance(7s);  // the limit runs from authorisation, not from the request
  rig.hello(id);
  // A failed ASSERT leaves only this helper, not the calling test, which then runs on with a
  // session that is not active.
  ASSERT_EQ(rig.entry(id)->state, host::kSessionActive);
}

TEST(Tick, InvitationLimitWarnsOnceThenCloses) {
  HostRig rig;
  admit_invited(rig, "s1", 600);
  // Clears what the admission itself produced, so that everything collected below comes from the
  // ticks.
  rig.take_events();
  rig.take_byes();
  std::vector<uint64_t> warnings;
  int closed_at = -1;
  // Steps one second at a time to catch the exact moment of each effect. With a limit of 600 s the
  // warning is due at second 540, when 60 s are left, and the close at second 600. The 20 extra
  // seconds let a late close show up as a wrong number instead of a missing one.
  for (int second = 1; second <= 620 && closed_at < 0; ++second) {
    rig.advance(1s);
    rig.tick();
    for (auto& w : only<SessionMsg::LimitWarning>(rig.inbox("s1"))) warnings.push_back(w.left_secs);
    auto events = rig.take_events();
    for (auto& l : only<HE::SessionLimit>(events)) EXPECT_EQ(l.session, "s1");
    for (auto& e : only<HE::SessionEnded>(events)) {
      EXPECT_EQ(e.reason, "invite_limit");
      closed_at = second;
    }
  }
  // Comparing the whole list also proves that the warning is not repeated in the last 59 ticks
  // before the close.
  EXPECT_EQ(warnings, std::vector<uint64_t>{60});
  EXPECT_EQ(closed_at, 600);
  // The host's own event names the cause, invite_limit, while the bye to the server says only
  // closed.
  EXPECT_EQ(rig.take_byes(), (std::vector<std::pair<std::string, std::string>>{{"s1", "closed"}}));
}

TEST(Tick, LimitAlreadyDueClosesWithoutWarning) {
  HostRig rig;
  admit_invited(rig, "s1", 30);
  // The limit of 30 s lies below the 60 s warning mark and the first tick comes after the
  // deadline. Both the warning and the close are therefore due in one tick, and the close has to
  // win.
  rig.advance(31s);
  rig.tick();
  EXPECT_TRUE(only<SessionMsg::LimitWarning>(rig.inbox("s1")).empty());
  EXPECT_TRUE(only<HE::SessionLimit>(rig.take_events()).empty());
  EXPECT_EQ(rig.entry("s1"), nullptr);
}

TEST(Tick, ZeroLimitMeansNone) {
  for (uint64_t limit : {0ull}) {
    HostRig rig;
    admit_invited(rig, "s1", limit);
    // Zero must leave the deadline empty. Stored as a deadline of now plus zero, it would end the
    // session at the next tick.
    EXPECT_FALSE(rig.entry("s1")->limit_deadline);
  }
}

TEST(Tick, LimitsBeyondTheClockNeverEndTheSession) {
  // "Unlimited" is often written as the largest number; anything past what
  // the clock can hold must still be far off, not wrap into the past.
  for (uint64_t limit : {UINT64_MAX, uint64_t{INT64_MAX}, uint64_t{9'300'000'000}, uint64_t{1} << 40}) {
    // A signed 64-bit count of nanoseconds ends near 9.22 billion seconds, so 9.3 billion is just
    // past it and 2 to the power of 40 is far past it. The two largest values also overflow when
    // the current time is added to them.
    HostRig rig;
    admit_invited(rig, "s1", limit);
    rig.take_events();
    rig.advance(3600s);
    rig.tick();
    // The entry is dereferenced below, so a session that ended is reported here and the loop goes
    // on to the next limit.
    if (!rig.entry("s1")) {
      ADD_FAILURE() << "the session ended at once with a limit of " << limit << " s";
      continue;
    }
    EXPECT_TRUE(only<SessionMsg::LimitWarning>(rig.inbox("s1")).empty()) << limit;
    EXPECT_TRUE(only<HE::SessionLimit>(rig.take_events()).empty()) << limit;
    // The deadline still exists but is more than 100 years of 365 days away. That span is about
    // 3.15 billion seconds, which itself fits a nanosecond clock.
    EXPECT_GT(*rig.entry("s1")->limit_deadline - rig.clock->now(), std::chrono::hours(24 * 365 * 100)) << limit;
  }
}

TEST(Tick, UnansweredRequestIsRefusedAfterSixtySeconds) {
  HostRig rig;
  rig.incoming("s1");
  rig.advance(10s);
  rig.hello("s1");  // asked at +10 s
  rig.take_events();
  // The clock now stands at +69 s, which is 59 s after the question. Counted from the request at
  // +0 s, the deadline would already have passed.
  rig.advance(59s);
  rig.tick();
  EXPECT_NE(rig.entry("s1"), nullptr);
  rig.advance(1s);
  rig.tick();
  EXPECT_EQ(rig.entry("s1"), nullptr);
  // The inbox can still be read after the entry is gone, which is how the last message to the
  // viewer is checked.
  auto denied = only<SessionMsg::Denied>(rig.inbox("s1"));
  ASSERT_EQ(denied.size(), 1u);
  EXPECT_EQ(denied[0].reason, "timeout");
  EXPECT_EQ(rig.take_byes(), (std::vector<std::pair<std::string, std::string>>{{"s1", "timeout"}}));
  auto ended = only<HE::SessionEnded>(rig.take_events());
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0].reason, "timeout");
}

TEST(Tick, MissingHelloClosesAfterThirtySecondsAndActiveSessionsStay) {
  HostRig rig;
  rig.incoming("quiet");
  rig.incoming("active");
  rig.hello("active");
  rig.command(host::HostCommand::Accept{"active", all_perm()});
  // Both requests arrived at the same moment, so this tick falls exactly on the hello deadline of
  // each. Only the session that never said hello is closed; the accepted one has left both
  // deadlines behind, even an hour later.
  rig.advance(30s);
  rig.tick();
  EXPECT_EQ(rig.entry("quiet"), nullptr);
  EXPECT_EQ(only<SessionMsg::Close>(rig.inbox("quiet")).size(), 1u);
  EXPECT_EQ(rig.take_byes(), (std::vector<std::pair<std::string, std::string>>{{"quiet", "timeout"}}));
  rig.advance(3600s);
  rig.tick();
  EXPECT_NE(rig.entry("active"), nullptr);
}

TEST(Tick, ReconnectRecordsLiveExactlyTheWindow) {
  // The limit is inclusive: a record aged exactly 120000 ms stays and one millisecond more removes
  // it. Whole seconds could not show this edge.
  for (auto [age, kept] : {std::pair{std::chrono::milliseconds(120000), true},
                           std::pair{std::chrono::milliseconds(120001), false}}) {
    HostRig rig;
    rig.s.recent_sessions["viewer-1"] = host::RecentSession{rig.clock->now(), all_perm(), "KEY-A"};
    rig.advance(age);
    rig.tick();
    EXPECT_EQ(rig.s.recent_sessions.contains("viewer-1"), kept) << age.count();
  }
}

TEST(Tick, KeyChangeWithinSevenDaysBlocksAutomaticConsent) {
  struct Case {
    int64_t changed_ago;  // seconds; negative: in the future
    bool changed;
  };
  // Seven days are 604800 s. A change exactly that old no longer counts, one second less still
  // does, and a time in the future counts as recent.
  for (const auto c : {Case{604800, false}, Case{604799, true}, Case{-50, true}}) {
    HostRig rig;
    HostRig::Request r;
    // The subtraction is done in signed numbers so that -50 gives a time 50 s ahead of the host's
    // clock.
    r.from_pub_changed_at = static_cast<uint64_t>(static_cast<int64_t>(rig.unix_time) - c.changed_ago);
    rig.incoming("s1", r);
    EXPECT_EQ(rig.entry("s1")->changed_recently, c.changed) << c.changed_ago;
  }
}

TEST(Tick, InvitationTermsNarrowTheViewersTerms) {
  struct Case {
    std::optional<uint64_t> viewer, host;
    std::optional<uint64_t> result;
  };
  // The smaller limit wins, but zero means no limit and not the smallest one: 0 with 300 gives
  // 300, and 0 with 0 gives none. A limit set on one side only is kept.
  const Case cases[] = {{600, 300, 300}, {0, 300, 300}, {std::nullopt, std::nullopt, std::nullopt},
                        {600, std::nullopt, 600}, {0, 0, std::nullopt}};
  for (const auto& c : cases) {
    HostRig rig;
    // The host's record grants input alone while the viewer's copy claims all four permissions.
    // The result keeps only what both allow.
    rig.s.invites["inv"] = host::InviteTerms{"inv", c.host, std::nullopt, perm_of({&Perm::input}), false};
    records::Invite inv;
    inv.invite_id = "inv";
    inv.perm = records::InvitePerm{true, true, true, true};
    inv.require_accept = false;
    inv.session_limit_secs = c.viewer;
    auto out = host::check_invite(rig.s, inv);
    EXPECT_EQ(out.session_limit_secs, c.result);
    EXPECT_EQ(out.perm, (records::InvitePerm{true, false, false, false}));
    EXPECT_FALSE(out.require_accept);
  }
  // An expired record counts as unknown.
  HostRig rig;
  // The expiry equals the current time, so the record is already void in the second it names.
  // Acceptance is then required again, although both sides had waived it.
  rig.s.invites["inv"] = host::InviteTerms{"inv", std::nullopt, rig.unix_time, all_perm(), false};
  records::Invite inv;
  inv.invite_id = "inv";
  inv.require_accept = false;
  EXPECT_TRUE(host::check_invite(rig.s, inv).require_accept);
}

TEST(Tick, SignallingEventsOtherThanRequests) {
  HostRig rig;
  rig.incoming("s1");
  rig.incoming("s1");  // a duplicate is dropped
  EXPECT_EQ(rig.starter->started.size(), 1u);
  rig.bye_from_viewer("s1");
  auto ended = only<HE::SessionEnded>(rig.take_events());
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0].reason, "closed");
  EXPECT_TRUE(rig.take_byes().empty());  // no bye back to the server

  // Letters are fine later in a version, as in beta, but v1.2 is refused for starting with one.
  // Empty text, spaces and underscores are refused too, and no event reaches the user.
  for (auto [version, ok] : {std::pair{"1.2.3-beta+7", true}, std::pair{"v1.2", false}, std::pair{"", false},
                             std::pair{"1.2 3", false}, std::pair{"1_2", false}}) {
    host::handle_signal_event(rig.s, tqv_core::signal::SignalEvent{tqv_core::signal::SignalEvent::Message{
                                         records::SignalIn{records::SignalIn::UpdateAvailable{version}}}});
    EXPECT_EQ(only<HE::UpdateAvailable>(rig.take_events()).size(), ok ? 1u : 0u) << version;
  }
  // The longest accepted version has 32 characters.
  EXPECT_FALSE(host::valid_update_version(std::string(33, '1')));
  EXPECT_TRUE(host::valid_update_version(std::string(32, '1')));

  // TURN credentials of a registration go to sessions started after it.
  records::TurnInfo turn{{"turn:relay.example.net:3478"}, "user", "secret", 600};
  host::handle_signal_event(rig.s, tqv_core::signal::SignalEvent{
                                       tqv_core::signal::SignalEvent::Registered{"123 456 789", std::nullopt, turn}});
  rig.incoming("s2");
  const auto& ice = rig.starter->started.at("s2").params.ice_servers;
  // The TURN server comes first and the STUN server after it. The running session s1 keeps the
  // single server it was started with.
  ASSERT_EQ(ice.size(), 2u);
  EXPECT_EQ(ice[0], (host::IceServer{turn.urls, "user", "secret"}));
  EXPECT_EQ(ice[1], (host::IceServer{{"stun:stun.example.net:19302"}, "", ""}));
  EXPECT_EQ(rig.starter->started.at("s1").params.ice_servers.size(), 1u);
}

TEST(Tick, FailedSessionsAndForwardedReports) {
  // The host's event keeps the reason as given, but the bye passes on failed and turns ice into
  // closed.
  for (auto [reason, bye] : {std::pair{"failed", "failed"}, std::pair{"ice", "closed"}}) {
    HostRig rig;
    rig.incoming("s1");
    host::handle_session_event(rig.s, host::SessionEvent{host::SessionEvent::Failed{"s1", reason}});
    EXPECT_EQ(rig.take_byes(), (std::vector<std::pair<std::string, std::string>>{{"s1", bye}}));
    auto ended = only<HE::SessionEnded>(rig.take_events());
    ASSERT_EQ(ended.size(), 1u);
    EXPECT_EQ(ended[0].reason, reason);
  }
  HostRig rig;
  // No session s9 exists in this rig; a transfer report is forwarded unchanged without looking one
  // up.
  host::TransferEvent t{"s9", 4, "to_host", "files", {{"a.txt", 10}}, 10, 20, "progress"};
  host::handle_session_event(rig.s, host::SessionEvent{t});
  auto fw = only<HE::Transfer>(rig.take_events());
  ASSERT_EQ(fw.size(), 1u);
  EXPECT_EQ(fw[0], t);
}

}  // namespace
}  // namespace tqv_test
