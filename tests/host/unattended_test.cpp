// Unattended access through the real key exchange: the right password
// admits, wrong ones lock the viewer and, in numbers, everyone.
#include <gtest/gtest.h>

#include "auth/unattended_auth.hpp"
#include "host_rig.hpp"
#include "pake/pake.hpp"
#include "support/log_capture.hpp"

namespace tqv_test {
namespace {

using namespace std::chrono_literals;
using HE = host::HostEvent;
namespace pake = tqv_crypto::pake;

constexpr const char* kPassword = "correct horse battery";

// Plays the viewer's side of the exchange. A test calls start for the challenge, respond to
// compute an answer from a password, answer to deliver it, and denied to read the refusal.
struct UnattendedRig : HostRig {
  std::string hash;
  // Reading an inbox empties it, so start and denied both add to this record. Without it, a
  // refusal that start had already taken out would be lost to denied.
  std::map<std::string, std::vector<SessionMsg::Body>> seen;  // inbox messages taken so far
  UnattendedRig() {
    // A real hash is made for each rig, because the exchange needs one that the host can parse.
    hash = *tqv_core::auth::hash_unattended_password(kPassword);
    command(host::HostCommand::SetPasswordHash{hash});
  }

  // Incoming request and a hello that asks for the key exchange; the
  // challenge the session was told to send, if any.
  std::optional<nlohmann::json> start(const std::string& id, const std::string& from_id) {
    // Wrong passwords are counted under from_id, while id names only the session. Use a new id for
    // each attempt, since the first challenge recorded under an id is the one returned.
    HostRig::Request r;
    r.from_id = from_id;
    incoming(id, r);
    hello(id, "KEY-A", /*pake=*/true);
    auto& msgs = seen[id];
    for (auto& m : inbox(id)) msgs.push_back(std::move(m));
    auto challenges = only<SessionMsg::Pake>(msgs);
    if (challenges.empty()) return std::nullopt;
    return challenges[0].message;
  }

  void answer(const std::string& id, const std::string& msg, const std::string& confirm) {
    host::handle_session_event(s, host::SessionEvent{host::SessionEvent::PakeAnswer{id, msg, confirm}});
  }

  // The viewer's real answer for a password.
  std::pair<std::string, std::string> respond(const nlohmann::json& challenge, const std::string& id,
                                              const std::string& password) {
    // The session id and both fingerprints go into the answer along with the password. They have
    // to match what the host uses on its side, or even the right password would not verify.
    auto a = pake::pake_viewer_respond(password, challenge, id, "fp-offer", "fp-answer");
    EXPECT_TRUE(a.has_value());
    return {a->answer.at("msg").get<std::string>(), a->answer.at("confirm").get<std::string>()};
  }

  std::optional<std::string> denied(const std::string& id) {
    auto& msgs = seen[id];
    for (auto& m : inbox(id)) msgs.push_back(std::move(m));
    auto d = only<SessionMsg::Denied>(msgs);
    if (d.empty()) return std::nullopt;
    return d[0].reason;
  }
};

TEST(Unattended, RightPasswordAdmitsWithTheUnattendedPermissions) {
  // Created before the rig so that the setting of the password hash is captured as well.
  LogCapture logs;
  UnattendedRig rig;
  auto challenge = rig.start("s1", "viewer-1");
  ASSERT_TRUE(challenge);
  // A challenge alone admits nobody; the session stays pending until the answer verifies.
  EXPECT_EQ(rig.entry("s1")->state, host::kSessionPending);
  auto [msg, confirm] = rig.respond(*challenge, "s1", kPassword);
  rig.answer("s1", msg, confirm);

  // Start has already taken the challenge out, so this inbox holds only what followed the answer.
  auto msgs = rig.inbox("s1");
  auto confirmations = only<SessionMsg::PakeConfirm>(msgs);
  ASSERT_EQ(confirmations.size(), 1u);
  ASSERT_TRUE(confirmations[0].confirm);
  auto started = only<HE::SessionStarted>(rig.take_events());
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0].access, "unattended");
  EXPECT_EQ(started[0].perm, perm_of({&Perm::input, &Perm::clipboard, &Perm::diag, &Perm::recording}));

  // Neither the hash nor any value of the exchange is logged.
  const std::string secrets[] = {rig.hash, msg, confirm, challenge->at("msg").get<std::string>(),
                                 challenge->at("salt").get<std::string>(), *confirmations[0].confirm, kPassword};
  // Each record is searched for each value, so a secret inside a longer message is found too.
  for (const auto& r : logs.records())
    for (const auto& secret : secrets) EXPECT_EQ(r.message.find(secret), std::string::npos) << r.message;
}

TEST(Unattended, ThreeWrongPasswordsLockTheViewer) {
  UnattendedRig rig;
  // Each attempt is a new session of the same viewer, which shows that the count follows the
  // viewer and that reconnecting does not reset it.
  for (int i = 0; i < 3; ++i) {
    const std::string id = "s" + std::to_string(i);
    auto challenge = rig.start(id, "viewer-1");
    ASSERT_TRUE(challenge) << i;
    auto [msg, confirm] = rig.respond(*challenge, id, "wrong guess");
    rig.answer(id, msg, confirm);
    EXPECT_EQ(rig.denied(id), "bad_password");
    // The viewer learns that the password was wrong; the server is told only that the session was
    // rejected.
    EXPECT_EQ(rig.take_byes(), (std::vector<std::pair<std::string, std::string>>{{id, "rejected"}}));
  }
  // Refused before any key exchange starts; another viewer is not affected.
  EXPECT_FALSE(rig.start("s3", "viewer-1"));
  // This refusal was already read by start and is found through the recorded messages.
  EXPECT_EQ(rig.denied("s3"), "locked");
  EXPECT_TRUE(rig.start("other", "viewer-2"));

  // Once the lock has passed, a wrong password counts from one again.
  rig.advance(300s);
  auto challenge = rig.start("s4", "viewer-1");
  ASSERT_TRUE(challenge);
  rig.answer("s4", "AAAA", "AAAA");
  // The count is 1 and not 4, so the three earlier failures went away together with the lock.
  EXPECT_EQ(rig.s.auth.peers.at("viewer-1").count, 1u);
  EXPECT_FALSE(rig.s.auth.peers.at("viewer-1").lock);
}

TEST(Unattended, TenFailuresWithinTheWindowLockEveryone) {
  // Nine and ten failures sit on either side of the threshold. Each comes from a different viewer,
  // so no viewer's own lock can be the cause.
  for (const int failures : {9, 10}) {
    LogCapture logs;
    UnattendedRig rig;
    for (int i = 0; i < failures; ++i) {
      const std::string id = "s" + std::to_string(i);
      ASSERT_TRUE(rig.start(id, "viewer-" + std::to_string(i)));
      rig.answer(id, "AAAA", "AAAA");  // an answer that does not verify counts as wrong
      // The tenth failure happens at 261 s and the newcomer arrives at 290 s, so the first failure
      // still counts.
      rig.advance(29s);                // all within 300 s
    }
    // The newcomer has no failures of its own and can be refused only by the lock on everyone.
    const bool locked = !rig.start("late", "newcomer");
    EXPECT_EQ(locked, failures == 10) << failures;
    // The warning is matched by its text, so a change of wording in the log must be made here too.
    // It has to appear once, not for each refused request.
    EXPECT_EQ(logs.count(tqv_core::log::Level::Warn, "dostep nienadzorowany zablokowany na 300 s"),
              failures == 10 ? 1u : 0u);
    if (locked) {
      EXPECT_EQ(rig.denied("late"), "locked");
    }
  }
}

TEST(Unattended, OldFailuresLeaveTheGlobalQueue) {
  UnattendedRig rig;
  for (int i = 0; i < 9; ++i) {
    const std::string id = "s" + std::to_string(i);
    ASSERT_TRUE(rig.start(id, "viewer-" + std::to_string(i)));
    rig.answer(id, "AAAA", "AAAA");
  }
  // The nine failures are now exactly 300 s old and no longer count. If they did, the next one
  // would be the tenth and lock out the newcomer below.
  rig.advance(300s);
  ASSERT_TRUE(rig.start("s9", "viewer-9"));
  rig.answer("s9", "AAAA", "AAAA");
  EXPECT_TRUE(rig.start("late", "newcomer"));
  EXPECT_EQ(rig.s.auth.recent_failures.size(), 1u);
}

TEST(Unattended, RightPasswordClearsOnlyTheViewersOwnCount) {
  UnattendedRig rig;
  ASSERT_TRUE(rig.start("s1", "viewer-1"));
  rig.answer("s1", "AAAA", "AAAA");
  auto challenge = rig.start("s2", "viewer-1");
  ASSERT_TRUE(challenge);
  auto [msg, confirm] = rig.respond(*challenge, "s2", kPassword);
  rig.answer("s2", msg, confirm);
  EXPECT_FALSE(rig.s.auth.peers.contains("viewer-1"));
  // The failure stays in the queue shared by all viewers. Otherwise anyone who knows the password
  // could keep resetting the global count.
  EXPECT_EQ(rig.s.auth.recent_failures.size(), 1u);
  // A second answer finds no exchange and changes nothing.
  rig.take_events();
  // The first answer used up the exchange, so repeating even a correct one starts no second
  // session.
  rig.answer("s2", msg, confirm);
  EXPECT_TRUE(rig.take_events().empty());
}

TEST(Unattended, WithoutAPasswordTheUserIsAsked) {
  // No hash, an empty one and one that cannot be parsed are treated alike. The viewer asks for the
  // key exchange but gets no challenge, and the request goes to the user instead.
  for (const std::optional<std::string>& hash : {std::optional<std::string>{}, std::optional<std::string>{""},
                                                std::optional<std::string>{"not-a-phc-string"}}) {
    HostRig rig;
    rig.command(host::HostCommand::SetPasswordHash{hash});
    rig.incoming("s1");
    rig.hello("s1", "KEY-A", true);
    auto msgs = rig.inbox("s1");
    EXPECT_TRUE(only<SessionMsg::Pake>(msgs).empty());
    EXPECT_EQ(only<SessionMsg::Waiting>(msgs).size(), 1u);
  }
}

TEST(Unattended, SetPasswordHashesTheClearTextAndEmptySwitchesOff) {
  HostRig rig;
  rig.command(host::HostCommand::SetPassword{std::string("open sesame")});
  ASSERT_TRUE(rig.s.auth.hash);
  // The stored hash is tested by verifying the password against it, not by comparing strings.
  EXPECT_TRUE(tqv_core::auth::check_unattended_password("open sesame", *rig.s.auth.hash));
  // Empty text must remove the hash; hashing it would leave access open to an empty password.
  rig.command(host::HostCommand::SetPassword{std::string("")});
  EXPECT_FALSE(rig.s.auth.hash);
}

TEST(Unattended, KeyExchangeMustFinishWithinTheHelloDeadline) {
  UnattendedRig rig;
  ASSERT_TRUE(rig.start("s1", "viewer-1"));  // hello at once after the request
  // The challenge was sent at 0 s, and the session survives the tick at 29 s but not the one at 30
  // s. An open exchange does not get the 60 s that a user has to answer.
  rig.advance(29s);
  rig.tick();
  EXPECT_NE(rig.entry("s1"), nullptr);
  rig.advance(1s);
  rig.tick();
  EXPECT_EQ(rig.entry("s1"), nullptr);
  EXPECT_EQ(rig.take_byes(), (std::vector<std::pair<std::string, std::string>>{{"s1", "timeout"}}));
  auto ended = only<HE::SessionEnded>(rig.take_events());
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0].reason, "timeout");
}

}  // namespace
}  // namespace tqv_test
