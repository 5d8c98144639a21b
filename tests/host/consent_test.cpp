// Consent: who gets in without asking, who is asked and with which waiting
// reason, and how older sessions of the same viewer give way.
#include <gtest/gtest.h>

#include "host_rig.hpp"
#include "support/log_capture.hpp"

namespace tqv_test {
namespace {

using namespace std::chrono_literals;
using HE = host::HostEvent;

// The usual grant in these tests. It differs from all_perm, so a check can tell a grant that was
// carried over from a full one.
const Perm kAccepted = perm_of({&Perm::input, &Perm::clipboard, &Perm::files});

// Brings a session to Active through the local user's answer.
void admit_attended(HostRig& rig, const std::string& id, HostRig::Request r = {}, Perm perm = kAccepted) {
  // The order is that of a real connection: the request arrives, the viewer's hello brings its
  // key, and only then does the local user answer. The fatal checks end just this helper, not the
  // calling test.
  rig.incoming(id, r);
  rig.hello(id, r.from_pub);
  rig.command(host::HostCommand::Accept{id, perm});
  ASSERT_NE(rig.entry(id), nullptr);
  ASSERT_EQ(rig.entry(id)->state, host::kSessionActive);
}

// Expects exactly one Waiting message. A nullopt result can mean a message without a reason or no
// message at all; the size check marks the second case as a failure.
std::optional<std::string> waiting_reason(HostRig& rig, const std::string& id) {
  auto w = only<SessionMsg::Waiting>(rig.inbox(id));
  EXPECT_EQ(w.size(), 1u);
  return w.empty() ? std::nullopt : w[0].reason;
}

// A viewer that left by itself may come back without asking for up to 120 seconds, limit included:
// 120 s is admitted and 121 s is asked. A different key or none is asked even after 10 s.
TEST(Consent, ReconnectWithinTheWindowOnlyWithTheSameKey) {
  struct Case {
    std::chrono::milliseconds after;
    std::optional<std::string> key;
    bool admitted;
  };
  const Case cases[] = {
      {120s, "KEY-A", true},
      {121s, "KEY-A", false},
      {10s, "KEY-B", false},
      {10s, std::nullopt, false},
  };
  for (const auto& c : cases) {
    HostRig rig;
    admit_attended(rig, "s1");
    // The viewer ends the session here. The same return after the host has ended it is refused in
    // RejectAndEndBlockTheReconnect.
    rig.bye_from_viewer("s1");
    rig.take_events();
    rig.advance(c.after);
    HostRig::Request back;
    back.from_pub = c.key;
    rig.incoming("s2", back);
    rig.hello("s2", c.key);
    auto started = only<HE::SessionStarted>(rig.take_events());
    if (c.admitted) {
      ASSERT_EQ(started.size(), 1u) << c.after.count();
      EXPECT_EQ(started[0].access, "reconnect");
      // The grant given to the first session is carried over, not a default one.
      EXPECT_EQ(started[0].perm, kAccepted);
      auto ev = only<SessionMsg::Event>(rig.inbox("s2"));
      ASSERT_EQ(ev.size(), 1u);
      EXPECT_EQ(ev[0].kind, "reconnect");
    } else {
      EXPECT_TRUE(started.empty()) << c.after.count();
      EXPECT_EQ(rig.entry("s2")->state, host::kSessionWaiting);
    }
  }
}

// Both connections use the same default viewer and key, so the second counts as a reconnect
// although the first never said goodbye. The first is removed and its permissions pass to the
// second.
TEST(Consent, SecondConnectionOfAnActiveViewerReplacesTheFirst) {
  HostRig rig;
  admit_attended(rig, "s1");
  rig.take_events();
  // What setting up the first session produced is taken out and dropped, so the checks below see
  // only the effects of the replacement.
  rig.take_byes();
  rig.inbox("s1");
  rig.incoming("s2");
  rig.hello("s2");
  EXPECT_EQ(rig.entry("s1"), nullptr);
  // The two sides hear different words: the goodbye says "closed", while the local event gives the
  // reason "replaced".
  EXPECT_EQ(rig.take_byes(), (std::vector<std::pair<std::string, std::string>>{{"s1", "closed"}}));
  auto events = rig.take_events();
  auto ended = only<HE::SessionEnded>(events);
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0].session, "s1");
  EXPECT_EQ(ended[0].reason, "replaced");
  auto started = only<HE::SessionStarted>(events);
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0].session, "s2");
  EXPECT_EQ(started[0].access, "reconnect");
  EXPECT_EQ(started[0].perm, kAccepted);
  auto closes = only<SessionMsg::Close>(rig.inbox("s1"));
  ASSERT_EQ(closes.size(), 1u);
  // Only this session is closed; the flag must not suggest that the whole host is going down.
  EXPECT_FALSE(closes[0].host_stopping);
}

// Three of the four permission flags are set, which the tests see as input, files and audio.
// Callers choose whether the local user must agree.
records::Invite invite(bool require_accept, std::optional<uint64_t> limit = {}) {
  records::Invite i;
  i.invite_id = "inv-1";
  i.perm = records::InvitePerm{true, false, true, true};
  i.require_accept = require_accept;
  i.session_limit_secs = limit;
  return i;
}

TEST(Consent, InvitationWithoutAcceptanceGrantsExactlyItsFourPermissions) {
  HostRig rig;
  // The host's own terms allow everything, while the invitation in the request carries fewer
  // permissions. The session must get only the latter.
  host::InviteTerms terms{"inv-1", std::nullopt, std::nullopt, all_perm(), false};
  rig.command(host::HostCommand::AddInvite{terms});
  // This session has the same viewer and key, so without the invitation the next connection would
  // be a reconnect and replace it.
  admit_attended(rig, "old");
  rig.take_events();
  HostRig::Request r;
  r.via_invite = invite(false);
  rig.incoming("s2", r);
  rig.hello("s2");
  auto events = rig.take_events();
  auto started = only<HE::SessionStarted>(events);
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0].access, "invite");
  EXPECT_EQ(started[0].perm, perm_of({&Perm::input, &Perm::files, &Perm::audio}));
  EXPECT_TRUE(only<HE::SessionEnded>(events).empty());  // the older session stays
  EXPECT_NE(rig.entry("old"), nullptr);

  // Later changes never go beyond the invitation either.
  rig.command(host::HostCommand::SetPermission{"s2", all_perm()});
  // Asking for all permissions is cut down to those of the invitation, and the event announces the
  // reduced set, not the requested one.
  auto changed = only<HE::PermChanged>(rig.take_events());
  ASSERT_EQ(changed.size(), 1u);
  EXPECT_EQ(changed[0].perm, perm_of({&Perm::input, &Perm::files, &Perm::audio}));
}

// The request claims that no acceptance is needed, but no AddInvite was given to this host. The
// entry is therefore switched to require_accept, and the user is asked with the invitation shown.
TEST(Consent, InvitationUnknownToThisHostIsAsked) {
  HostRig rig;
  HostRig::Request r;
  r.via_invite = invite(false);
  rig.incoming("s1", r);
  ASSERT_TRUE(rig.entry("s1")->invite);
  EXPECT_TRUE(rig.entry("s1")->invite->require_accept);
  rig.hello("s1");
  auto req = only<HE::IncomingRequest>(rig.take_events());
  ASSERT_EQ(req.size(), 1u);
  ASSERT_TRUE(req[0].via_invite);
  EXPECT_EQ(req[0].via_invite->invite_id, "inv-1");
}

// Trust needs a stored key and an equal confirmed one. A different key, a missing one, or a record
// without a key leads to the question, whatever the viewer's id says.
TEST(Consent, RememberedComputerNeedsItsOwnKey) {
  struct Case {
    std::optional<std::string> stored_key;
    std::optional<std::string> viewer_key;
    bool same_account;
    std::optional<std::string> access;  // none: asked
    std::optional<std::string> reason;
  };
  const Case cases[] = {
      {"KEY-A", "KEY-A", false, "trusted", {}},
      {"KEY-A", "KEY-B", false, {}, {}},
      {"KEY-A", std::nullopt, false, {}, {}},
      {std::nullopt, "KEY-A", false, {}, {}},
      // An own-account viewer without a confirmed key is blocked from trust.
      {"KEY-A", std::nullopt, true, {}, "trust_blocked"},
      {std::nullopt, std::nullopt, true, {}, "trust_blocked"},
      // With a confirmed key the own-device rule comes first.
      {"KEY-A", "KEY-B", true, "own_device", {}},
      {"KEY-A", "KEY-A", true, "own_device", {}},
  };
  for (const auto& c : cases) {
    HostRig rig;
    rig.s.allow_own_devices = true;
    // The stored grant is all_perm on purpose, so that the loss of files_from_host further down
    // can only come from the trust rule.
    rig.s.remembered["viewer-1"] = tqv_core::state::Trusted{"viewer-1", "Laptop", std::nullopt, all_perm(), 5,
                                                            c.stored_key};
    HostRig::Request r;
    r.same_account = c.same_account;
    r.from_pub = c.viewer_key;
    rig.incoming("s1", r);
    rig.hello("s1", c.viewer_key);
    auto started = only<HE::SessionStarted>(rig.take_events());
    if (c.access) {
      ASSERT_EQ(started.size(), 1u);
      EXPECT_EQ(started[0].access, *c.access);
      if (*c.access == "trusted") {
        EXPECT_TRUE(started[0].trusted);
        EXPECT_FALSE(started[0].perm.files_from_host);  // never for a remembered computer
      }
    } else {
      EXPECT_TRUE(started.empty());
      // An ordinary refusal of trust gives no reason to the viewer; only the own-account cases
      // without a confirmed key say "trust_blocked".
      EXPECT_EQ(waiting_reason(rig, "s1"), c.reason);
    }
  }
}

// Entry without asking needs the switch, a confirmed key and an alias that did not change
// recently. A failed condition turns the connection into an ordinary request, with a reason that
// tells the viewer why.
TEST(Consent, OwnAccountDevices) {
  struct Case {
    const char* name;
    bool allow_own;
    bool allow_files;
    std::optional<std::string> viewer_key;
    bool invited;
    bool changed;
    bool admitted;
    std::optional<std::string> reason;
  };
  // The last case has the switch off as well, yet shows no "own_devices_off": the invitation
  // decides how the request is treated.
  const Case cases[] = {
      {"admitted", true, false, "KEY-A", false, false, true, {}},
      {"admitted with files", true, true, "KEY-A", false, false, true, {}},
      {"switch off", false, false, "KEY-A", false, false, false, "own_devices_off"},
      // The server's flag alone proves nothing: no confirmed key, no entry.
      {"no confirmed key", true, true, std::nullopt, false, false, false, "trust_blocked"},
      {"changed recently", true, false, "KEY-A", false, true, false, "trust_blocked"},
      {"invited", false, false, "KEY-A", true, false, false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HostRig rig;
    rig.command(host::HostCommand::SetOwnDevices{c.allow_own});
    rig.command(host::HostCommand::SetOwnDeviceFiles{c.allow_files});
    HostRig::Request r;
    r.same_account = true;
    r.account = "me@example.net";
    r.from_pub = c.viewer_key;
    r.alias_changed_recently = c.changed;
    // This invitation requires acceptance, so the session still waits for the local user.
    if (c.invited) r.via_invite = invite(true);
    rig.incoming("s1", r);
    rig.hello("s1", c.viewer_key, /*pake=*/true);  // an own device is never asked for a password
    auto events = rig.take_events();
    auto started = only<HE::SessionStarted>(events);
    auto msgs = rig.inbox("s1");
    if (c.admitted) {
      ASSERT_EQ(started.size(), 1u);
      EXPECT_EQ(started[0].access, "own_device");
      EXPECT_TRUE(started[0].own_device);
      EXPECT_EQ(started[0].account, "me@example.net");
      // Own devices get every permission except copying files from this computer, which follows
      // its own switch. The viewer is also told the state of that switch in a separate message.
      Perm expected = all_perm();
      expected.files_from_host = c.allow_files;
      EXPECT_EQ(started[0].perm, expected);
      auto files = only<SessionMsg::OwnDeviceFiles>(msgs);
      ASSERT_EQ(files.size(), 1u);
      EXPECT_EQ(files[0].allowed, c.allow_files);
      EXPECT_TRUE(only<SessionMsg::Pake>(msgs).empty());
    } else {
      EXPECT_TRUE(started.empty());
      // Not being admitted must not mean being dropped: the local user gets exactly one request to
      // answer.
      EXPECT_EQ(only<HE::IncomingRequest>(events).size(), 1u);
      auto w = only<SessionMsg::Waiting>(msgs);
      ASSERT_EQ(w.size(), 1u);
      EXPECT_EQ(w[0].reason, c.reason);
    }
  }
}

TEST(Consent, AcceptBeforeHelloIsAppliedWhenTheHelloArrives) {
  HostRig rig;
  // The older session holds all_perm, so the smaller grant expected below can only come from the
  // early accept and not from a takeover of its permissions.
  admit_attended(rig, "old", {}, all_perm());
  rig.take_events();
  HostRig::Request other_key;
  other_key.from_pub = "KEY-B";  // not a reconnect: only the early accept lets it in
  rig.incoming("s2", other_key);
  rig.command(host::HostCommand::Accept{"s2", kAccepted});
  // The accept is remembered but starts nothing, because the viewer's key is not known before its
  // hello.
  EXPECT_EQ(rig.entry("s2")->state, host::kSessionPending);
  EXPECT_TRUE(only<HE::SessionStarted>(rig.take_events()).empty());
  rig.hello("s2", "KEY-B");
  auto events = rig.take_events();
  auto started = only<HE::SessionStarted>(events);
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0].perm, kAccepted);
  // The user's answer counts as "attended" entry, and since it was already given, no request is
  // shown. The older session of this viewer gives way even though its key differs.
  EXPECT_EQ(started[0].access, "attended");
  EXPECT_TRUE(only<HE::IncomingRequest>(events).empty());
  auto ended = only<HE::SessionEnded>(events);
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0].reason, "replaced");
  // A second accept changes nothing.
  rig.command(host::HostCommand::Accept{"s2", all_perm()});
  EXPECT_TRUE(rig.take_events().empty());
}

// Ending a session locally withdraws the right to return. Only 5 of the 120 seconds have passed
// and the key is the same, yet the viewer has to be asked about again.
TEST(Consent, RejectAndEndBlockTheReconnect) {
  for (const bool reject : {true, false}) {
    HostRig rig;
    admit_attended(rig, "s1");
    rig.take_events();
    rig.take_byes();
    if (reject)
      rig.command(host::HostCommand::Reject{"s1"});
    else
      rig.command(host::HostCommand::End{"s1"});
    // On an active session both commands end it, but the word sent to the viewer and the reason in
    // the event follow the command used.
    const std::string word = reject ? "rejected" : "closed";
    EXPECT_EQ(rig.take_byes(), (std::vector<std::pair<std::string, std::string>>{{"s1", word}}));
    auto ended = only<HE::SessionEnded>(rig.take_events());
    ASSERT_EQ(ended.size(), 1u);
    EXPECT_EQ(ended[0].reason, word);
    rig.advance(5s);
    rig.incoming("s2");
    rig.hello("s2");
    EXPECT_EQ(rig.entry("s2")->state, host::kSessionWaiting) << word;
  }
}

// The viewer gets a Denied message as well as the goodbye, and the entry leaves the table, so
// nothing stays behind to be accepted later.
TEST(Consent, RejectOfAWaitingRequestRefusesIt) {
  HostRig rig;
  rig.incoming("s1");
  rig.hello("s1");
  rig.inbox("s1");
  rig.command(host::HostCommand::Reject{"s1"});
  auto denied = only<SessionMsg::Denied>(rig.inbox("s1"));
  ASSERT_EQ(denied.size(), 1u);
  EXPECT_EQ(denied[0].reason, "rejected");
  EXPECT_EQ(rig.take_byes(), (std::vector<std::pair<std::string, std::string>>{{"s1", "rejected"}}));
  EXPECT_EQ(rig.entry("s1"), nullptr);
}

// Consent is decided once. The second hello replaces the stored key, here even with none, but
// neither decides again nor shows the user a second request.
TEST(Consent, HelloAfterAskingOnlyUpdatesTheKey) {
  HostRig rig;
  rig.incoming("s1");
  rig.hello("s1", "KEY-A");
  rig.take_events();
  rig.hello("s1", std::nullopt);
  EXPECT_EQ(rig.entry("s1")->state, host::kSessionWaiting);
  EXPECT_EQ(rig.entry("s1")->peer_key, std::nullopt);
  EXPECT_TRUE(rig.take_events().empty());
}

// The message sent while waiting is dropped, not kept: after the accept exactly one chat arrives,
// although two were sent.
TEST(Consent, ChatReachesOnlyActiveSessions) {
  HostRig rig;
  rig.incoming("s1");
  rig.hello("s1");
  rig.inbox("s1");
  rig.command(host::HostCommand::Chat{"s1", "hi"});
  EXPECT_TRUE(only<SessionMsg::Chat>(rig.inbox("s1")).empty());
  rig.command(host::HostCommand::Accept{"s1", kAccepted});
  rig.command(host::HostCommand::Chat{"s1", "hi"});
  EXPECT_EQ(only<SessionMsg::Chat>(rig.inbox("s1")).size(), 1u);
}

TEST(Commands, PermissionChangesAndSwitches) {
  LogCapture logs;
  HostRig rig;
  rig.incoming("s1");
  rig.command(host::HostCommand::SetPermission{"s1", all_perm()});
  // Not authorised yet: the table keeps no perm and nothing is announced,
  // but the session hears of it (and ignores it until authorised).
  EXPECT_FALSE(rig.entry("s1")->perm);
  EXPECT_TRUE(only<HE::PermChanged>(rig.take_events()).empty());
  EXPECT_EQ(only<SessionMsg::SetPerm>(rig.inbox("s1")).size(), 1u);

  rig.hello("s1");
  rig.command(host::HostCommand::Accept{"s1", kAccepted});
  // The diag permission was not part of the accepted grant. With no invitation as an upper limit,
  // the new set replaces the old one completely, in the event and in the table.
  rig.command(host::HostCommand::SetPermission{"s1", perm_of({&Perm::diag})});
  auto changed = only<HE::PermChanged>(rig.take_events());
  ASSERT_EQ(changed.size(), 1u);
  EXPECT_EQ(changed[0].perm, perm_of({&Perm::diag}));
  EXPECT_EQ(rig.entry("s1")->perm, perm_of({&Perm::diag}));

  rig.command(host::HostCommand::SetOwnDevices{true});
  rig.command(host::HostCommand::SetOwnDeviceFiles{false});
  // The wording is compared exactly, in Polish without diacritics, so a changed log text fails
  // here. Each switch writes one line, for turning on as well as off.
  EXPECT_EQ(logs.count(tqv_core::log::Level::Info, "dostep bez hasla z moich urzadzen: wlaczony"), 1u);
  EXPECT_EQ(logs.count(tqv_core::log::Level::Info, "kopiowanie plikow z tego komputera na moje urzadzenia: wylaczone"),
            1u);

  rig.command(host::HostCommand::CancelTransfer{"s1", 7});
  rig.command(host::HostCommand::AnswerFileRequest{"s1", 8, true});
  rig.command(host::HostCommand::DisableInputGuard{"s1"});
  // The inbox is taken once and then filtered by kind, so all three checks look at the same batch.
  // Each command must reach the session as one message with its id or answer unchanged.
  auto msgs = rig.inbox("s1");
  ASSERT_EQ(only<SessionMsg::CancelTransfer>(msgs).size(), 1u);
  EXPECT_EQ(only<SessionMsg::CancelTransfer>(msgs)[0].id, 7u);
  ASSERT_EQ(only<SessionMsg::AnswerFileRequest>(msgs).size(), 1u);
  EXPECT_TRUE(only<SessionMsg::AnswerFileRequest>(msgs)[0].allow);
  EXPECT_EQ(only<SessionMsg::DisableInputGuard>(msgs).size(), 1u);
}

}  // namespace
}  // namespace tqv_test
