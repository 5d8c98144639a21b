// The viewer's trust commands over a real trust store in a temporary data
// folder, with a host key made here signing the host's answers.
#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <mutex>

#include <nlohmann/json.hpp>

#include "auth/unattended_auth.hpp"
#include "commands/bodies.hpp"
#include "commands/commands.hpp"
#include "commands/fakes.hpp"
#include "identity/binding.hpp"
#include "pake/pake.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace cmd = farlin_remote_lib::commands;
namespace id = tqv_crypto::identity;
using nlohmann::json;

// The default answer text for verify(), and the one the tests sign. A signature made over it
// covers this fingerprint, so a changed text needs a new signature.
constexpr std::string_view kAnswer = "v=0\r\na=fingerprint:sha-256 AB:CD:EF\r\n";

// Members are destroyed in reverse order, so the state goes away before the folder it was built
// on.
struct Rig {
  tqv_test::TempDir dir;
  tqv_test::ScopedEnv env;
  std::unique_ptr<farlin_remote_lib::AppState> state;
  // The variable is set before the state is built, so whatever reads it during construction
  // already gets the temporary folder.
  Rig() {
    env.set("TQV_DATA_DIR", dir.path().string());
    state = std::make_unique<farlin_remote_lib::AppState>(dir.path(), farlin_remote_lib::config::Config::defaults());
  }
  // A failed command is reported here and gives a null value; at() or get<std::string>() on that
  // throws, which also ends the test as failed.
  json body(const cmd::Outcome& r) {
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error());
    return r ? json::parse(r->body) : json();
  }
  // Reads the file afresh on each call, so the checks see what was written to disk and not what
  // the store holds in memory.
  json file(const std::filesystem::path& p) { return json::parse(tqv_test::read_file(p)); }
  // The answer's text as the page gets it (tag first).
  std::string verify(const std::string& target, std::optional<json> sig, std::optional<std::string> presented,
                     std::string_view answer = kAnswer) {
    // The session is fixed to "s1", so a binding meant to verify must be signed for that session
    // too.
    auto r = cmd::host_verify_cmd(*state, target, "s1", std::string(answer), std::move(sig), std::move(presented));
    EXPECT_TRUE(r.has_value());
    return r ? r->body : std::string();
  }
};

TEST(TrustCommands, ViewerKeyIsStableAndSignsOffersAsViewer) {
  Rig rig;
  const json pub = rig.body(cmd::viewer_pub_cmd(*rig.state));
  ASSERT_TRUE(pub.is_string());
  EXPECT_EQ(pub.get<std::string>().size(), 43u);
  // Asking again must return the same key, not make a new one.
  EXPECT_EQ(rig.body(cmd::viewer_pub_cmd(*rig.state)), pub);

  // The algorithm name is in capitals on purpose: the signed fingerprint below is expected with
  // "sha-256" in small letters.
  const std::string offer = "v=0\r\na=fingerprint:SHA-256 12:34\r\n";
  auto signed_offer = cmd::sign_offer_cmd(*rig.state, "sess", offer);
  ASSERT_TRUE(signed_offer.has_value());
  // Checked on the raw text because json sorts its members when it parses, which would hide the
  // order v, fp, sig.
  EXPECT_TRUE(signed_offer->body.starts_with(R"({"v":1,"fp":"sha-256 12:34","sig":")")) << signed_offer->body;
  const json sig = json::parse(signed_offer->body);
  EXPECT_EQ(sig.at("v"), 1);
  EXPECT_TRUE(sig.at("fp").is_string());
  EXPECT_TRUE(sig.at("sig").is_string());
  const std::optional<std::string> key = pub.get<std::string>();
  // Success returns the key that verified. The two calls after it change only the role, then only
  // the session, and must fail, so a signature cannot be reused for the other side or for another
  // session.
  auto ok = id::verify_dtls_binding(key, std::nullopt, "sess", "viewer", offer, &sig);
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(*ok, *key);
  EXPECT_FALSE(id::verify_dtls_binding(key, std::nullopt, "sess", "host", offer, &sig).has_value());
  EXPECT_FALSE(id::verify_dtls_binding(key, std::nullopt, "other", "viewer", offer, &sig).has_value());
}

// The steps build on each other: every check depends on the pin the earlier ones left, so their
// order matters.
TEST(TrustCommands, HostVerifyOutcomesAndRepin) {
  Rig rig;
  const auto host = id::generate_identity_key();
  const auto other = id::generate_identity_key();
  const std::string key = host.public_key_text();
  const json sig = id::sign_dtls_binding(host, "s1", "host", kAnswer);

  // Nothing pinned, nothing presented: legacy, even with a binding.
  EXPECT_EQ(rig.verify("111111111", sig, std::nullopt), R"({"result":"legacy"})");
  // The legacy result must not pin anything, or the next step would no longer be the first.
  EXPECT_FALSE(std::filesystem::exists(rig.state->trust.host_keys_path()));

  // The first verified key is pinned and reported with first true; the same call again finds the
  // pin and reports false.
  EXPECT_EQ(rig.verify("111111111", sig, key), R"({"result":"ok","first":true})");
  EXPECT_EQ(rig.file(rig.state->trust.host_keys_path()), json({{"111111111", key}}));
  EXPECT_EQ(rig.verify("111111111", sig, key), R"({"result":"ok","first":false})");

  const std::string new_key = other.public_key_text();
  // The old host's signature does not fit the new key either, yet the answer is key_changed: the
  // difference from the pin is reported before the signature. The pin itself stays as it was, as
  // the later checks without a presented key show.
  EXPECT_EQ(rig.verify("111111111", sig, new_key),
            R"({"result":"key_changed","key":")" + new_key + "\"}");

  // Bad bindings, with the key pinned.
  json wrong_fp = sig;
  wrong_fp["fp"] = "sha-256 00:11";
  // No key is presented in these rows, so the pinned one decides. With a pin, a missing binding is
  // a bad signature and no longer legacy.
  for (const auto& [name, bad] : std::vector<std::pair<std::string, std::optional<json>>>{
           {"absent", std::nullopt}, {"null", json(nullptr)}, {"text", json("x")}, {"other fingerprints", wrong_fp}}) {
    EXPECT_EQ(rig.verify("111111111", bad, std::nullopt), R"({"result":"bad_signature"})") << name;
  }
  // An answer without a fingerprint line leaves nothing for the signed fingerprint to match.
  EXPECT_EQ(rig.verify("111111111", sig, std::nullopt, "v=0\r\n"), R"({"result":"bad_signature"})");
  // Well formed and over the right answer, but made with the other key, so it can fail only
  // because of the pinned key. The same binding succeeds after the re-pin below.
  const json other_sig = id::sign_dtls_binding(other, "s1", "host", kAnswer);
  EXPECT_EQ(rig.verify("111111111", other_sig, std::nullopt), R"({"result":"bad_signature"})");

  // The user accepts the new key: it verifies from now on.
  ASSERT_TRUE(cmd::host_repin_cmd(*rig.state, "111111111", new_key).has_value());
  // first is false because the re-pin already stored the key. The old host's signature must then
  // fail, since only one key is kept for a host.
  EXPECT_EQ(rig.verify("111111111", other_sig, new_key), R"({"result":"ok","first":false})");
  EXPECT_EQ(rig.verify("111111111", sig, std::nullopt), R"({"result":"bad_signature"})");
}

// Follows one alias table through checks and pins. A check adds an unknown alias but leaves an
// existing row alone; only a pin moves an alias to another device.
TEST(TrustCommands, AliasTableWithATakenOverAlias) {
  Rig rig;
  auto check = [&](const char* alias, const char* dev) {
    return rig.body(cmd::alias_check_cmd(*rig.state, alias, dev)).get<std::string>();
  };
  const auto& path = rig.state->trust.aliases_path();
  EXPECT_EQ(check("dom@fl", "111111111"), "first");
  EXPECT_EQ(check("dom@fl", "111111111"), "same");
  EXPECT_EQ(rig.file(path), json({{"dom@fl", "111111111"}}));
  // Another device now answers to the alias: "changed", nothing written.
  EXPECT_EQ(check("dom@fl", "222222222"), "changed");
  EXPECT_EQ(rig.file(path), json({{"dom@fl", "111111111"}}));
  // The first device renames itself: its new alias is pinned beside the old.
  EXPECT_EQ(check("biuro@fl", "111111111"), "first");
  // The rename did not free the old alias: it still belongs to 111111111.
  EXPECT_EQ(check("dom@fl", "222222222"), "changed");

  // Pinning moves the alias to the new device alone.
  ASSERT_TRUE(cmd::alias_pin_cmd(*rig.state, "dom@fl", "222222222").has_value());
  EXPECT_EQ(rig.file(path), json({{"dom@fl", "222222222"}, {"biuro@fl", "111111111"}}));
  EXPECT_EQ(check("dom@fl", "222222222"), "same");
  EXPECT_EQ(check("dom@fl", "111111111"), "changed");
  EXPECT_EQ(check("biuro@fl", "111111111"), "same");
  // The lookup works both ways: an alias gives its devices, and a device number gives its aliases.
  EXPECT_EQ(rig.state->trust.alias_lookup("dom@fl"), std::vector<std::string>{"222222222"});
  EXPECT_EQ(rig.state->trust.alias_lookup("222222222"), std::vector<std::string>{"dom@fl"});
  // Re-pinning an alias to another device replaces only that alias.
  ASSERT_TRUE(cmd::alias_pin_cmd(*rig.state, "biuro@fl", "222222222").has_value());
  // One device may hold several aliases, so pinning the second one leaves the first in place.
  EXPECT_EQ(rig.file(path), json({{"dom@fl", "222222222"}, {"biuro@fl", "222222222"}}));
}

TEST(TrustCommands, FailedWritesAreErrorsForPinsAndStillFirstForCheck) {
  Rig rig;
  // The trust files' folder cannot be made: a file stands where it goes.
  auto folder = rig.state->trust.aliases_path().parent_path();
  // Whatever stands there is cleared first, then a plain file takes the folder's name. Creating
  // files below it then fails for any user, which taking away write permission would not ensure
  // for root.
  std::filesystem::remove_all(folder);
  std::filesystem::create_directories(folder.parent_path());
  { std::ofstream(folder) << "x"; }
  auto r = cmd::alias_pin_cmd(*rig.state, "dom@fl", "111111111");
  EXPECT_FALSE(r.has_value());
  auto k = cmd::host_repin_cmd(*rig.state, "111111111", "key");
  EXPECT_FALSE(k.has_value());
  // The check does not pass the write error on. "first" also shows that the failed pin above left
  // nothing in memory: it was for the same alias and device, so a kept entry would give "same".
  EXPECT_EQ(rig.body(cmd::alias_check_cmd(*rig.state, "dom@fl", "111111111")), "first");
}

// The table's rows through a dispatcher, answers collected in order.
struct DispatchRig {
  tqv_test::TempDir dir;
  tqv_test::ScopedEnv env;
  tqv_core::async::Runtime runtime{tqv_core::async::Runtime::Options{2, 2}};
  tqv_test::LabelShell shell;
  farlin_remote_lib::App app{.runtime = runtime, .shell = shell};
  std::optional<cmd::Dispatcher> dispatcher;
  std::mutex mutex;
  std::condition_variable cv;
  // Filled by the answer callbacks, which may run on another thread, so it is read and written
  // under the mutex.
  std::vector<cmd::Outcome> answers;

  DispatchRig() {
    env.set("TQV_DATA_DIR", dir.path().string());
    app.state = std::make_shared<farlin_remote_lib::AppState>(dir.path(), farlin_remote_lib::config::Config::defaults());
    dispatcher.emplace(app, cmd::Services{});
  }
  // The body runs before any member is destroyed. Callbacks use the mutex, cv and answers, which
  // are declared after the runtime and would otherwise be gone before it stopped.
  ~DispatchRig() { runtime.shutdown(); }

  // Calls from a viewer window and waits for the one answer.
  cmd::Outcome call(const std::string& name, const json& args) {
    // The number of answers before the call is the index its own answer will get. That holds
    // because a test makes one call at a time.
    std::size_t before;
    {
      std::lock_guard lock(mutex);
      before = answers.size();
    }
    // The lock above is released by now, so a callback that runs directly inside this call can
    // take the mutex without a deadlock.
    EXPECT_TRUE(dispatcher->invoke_handler(cmd::Call{name, "viewer-123456789-1", cmd::Payload::json(args.dump()), {}},
                                           [this](cmd::Outcome o) {
                                             std::lock_guard lock(mutex);
                                             answers.push_back(std::move(o));
                                             cv.notify_all();
                                           }));
    std::unique_lock lock(mutex);
    // The condition is checked before waiting, so an answer that came in already is not missed.
    EXPECT_TRUE(cv.wait_for(lock, std::chrono::seconds(20), [&] { return answers.size() > before; })) << name;
    // After a timeout there is nothing at that index, so the caller gets a failed outcome instead
    // of a read past the end.
    return answers.size() > before ? answers[before] : cmd::fail("no answer");
  }
};

constexpr std::string_view kOfferFp = "sha-256 11:22";
constexpr std::string_view kAnswerFp = "sha-256 33:44";

// The host's half of the exchange. Its challenge can be sent many times, but finishing moves the
// state out, so each one serves a single finish.
struct HostSide {
  tqv_crypto::pake::PakeHostStart start;
  // The password is the one typed at the viewer and may differ from the one the host was made
  // with. The session and both fingerprints equal those given to the host's start.
  json args(const std::string& password) const {
    return {{"session", "s1"}, {"password", password}, {"host", start.challenge},
            {"fpOffer", std::string(kOfferFp)}, {"fpAnswer", std::string(kAnswerFp)}};
  }
};

// Only the hash of the password goes into the host's start, not the password itself.
HostSide host_side(const std::string& password) {
  auto hash = tqv_core::auth::hash_unattended_password(password);
  EXPECT_TRUE(hash.has_value());
  auto start = tqv_crypto::pake::pake_host_start(*hash, "s1", kOfferFp, kAnswerFp);
  EXPECT_TRUE(start.has_value());
  return HostSide{std::move(*start)};
}

// The viewer's answer carries msg and confirm; the host finishes with both and returns its own
// confirmation, which the viewer then checks against the key it kept for the session.
TEST(PakeCommands, TheExchangeAgainstTheHostSideConfirmsOnce) {
  DispatchRig rig;
  auto host = host_side("hasło-123");
  auto answer = rig.call("pake_respond", host.args("hasło-123"));
  ASSERT_TRUE(answer.has_value()) << answer.error();
  EXPECT_TRUE(answer->body.starts_with(R"({"t":"pake","msg":")")) << answer->body;
  const json a = json::parse(answer->body);
  auto host_confirm =
      tqv_crypto::pake::pake_host_finish(std::move(host.start.state), a.at("msg").get<std::string>(),
                                         a.at("confirm").get<std::string>());
  ASSERT_TRUE(host_confirm.has_value());

  const json confirm{{"session", "s1"}, {"confirm", *host_confirm}};
  EXPECT_EQ(rig.call("pake_confirmed", confirm)->body, "true");
  // The same correct confirmation fails the second time, because the first success used up the
  // pending key.
  EXPECT_EQ(rig.call("pake_confirmed", confirm)->body, "false");
  // Never started for this session.
  EXPECT_EQ(rig.call("pake_confirmed", json{{"session", "s2"}, {"confirm", *host_confirm}})->body, "false");
}

TEST(PakeCommands, AWrongPasswordFailsAtTheHostAndItsPendingKeyConfirmsNothing) {
  DispatchRig rig;
  auto host = host_side("hasło-123");
  auto answer = rig.call("pake_respond", host.args("hasło-124"));
  // The viewer cannot tell that the password is wrong, so its answer still succeeds; the mismatch
  // shows only when the host finishes.
  ASSERT_TRUE(answer.has_value()) << answer.error();
  const json a = json::parse(answer->body);
  EXPECT_FALSE(tqv_crypto::pake::pake_host_finish(std::move(host.start.state), a.at("msg").get<std::string>(),
                                                  a.at("confirm").get<std::string>()));
  // Sends the viewer's own confirmation back to it. The two sides' confirmations differ, so an
  // echo must not pass for the host's.
  EXPECT_EQ(rig.call("pake_confirmed", json{{"session", "s1"}, {"confirm", a.at("confirm")}})->body, "false");
}

TEST(PakeCommands, BadChallengesAnswerTheExchangesTextsAndStoreNothing) {
  DispatchRig rig;
  const auto host = host_side("hasło-123");
  struct Case {
    const char* name;
    json change;  // merged into the challenge; null members are removed
    const char* error;
  };
  // Whole texts are compared to show which check refused. A wrong type reads like a missing
  // member, as with m given as text, while i has a different text for 17 than for 0.
  const std::vector<Case> cases{
      {"no m", {{"m", nullptr}}, "pake: brak m"},
      {"m as text", {{"m", "19456"}}, "pake: brak m"},
      {"m over the limit", {{"m", 262145}}, "pake: parametry poza limitem"},
      {"i over the limit", {{"i", 17}}, "pake: parametry poza limitem"},
      {"len too short", {{"len", 15}}, "pake: parametry poza limitem"},
      {"version 17", {{"ver", 17}}, "invalid version"},
      {"no version", {{"ver", nullptr}}, "pake: brak ver"},
      {"no threads", {{"p", 0}}, "not enough threads"},
      {"no passes", {{"i", 0}}, "time cost is too small"},
  };
  for (const auto& c : cases) {
    // Built anew for each case, so the one change is the only thing wrong with the challenge.
    json args = host.args("hasło-123");
    for (const auto& [k, v] : c.change.items()) {
      if (v.is_null()) {
        args["host"].erase(k);
      } else {
        args["host"][k] = v;
      }
    }
    auto r = rig.call("pake_respond", args);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error(), c.error) << c.name;
  }
  // A challenge that is no object, and an undecodable salt: refused too.
  json args = host.args("hasło-123");
  args["host"] = "pake";
  EXPECT_FALSE(rig.call("pake_respond", args).has_value());
  args = host.args("hasło-123");
  args["host"]["salt"] = "***";
  EXPECT_FALSE(rig.call("pake_respond", args).has_value());
  // Nothing was left pending by any of them.
  EXPECT_EQ(rig.call("pake_confirmed", json{{"session", "s1"}, {"confirm", "AAAA"}})->body, "false");
}

TEST(ViewerCommands, IdentityUsesTheAddressInUseOnceTheHostStarted) {
  Rig rig;
  rig.state->config.with([](auto& c) {
    c.device_id = "123456789";
    c.signal_url = "wss://stored.example/ws";
  });
  // Taken from the state because the key is not set by this test; the expected text below has to
  // contain it.
  auto key = rig.state->config.copy().device_key;
  EXPECT_EQ(rig.body(cmd::viewer_identity_cmd(*rig.state)).at("signal_url"), "wss://stored.example/ws");
  // Once set, this address wins over the stored one, which itself stays unchanged.
  rig.state->effective_signal_url.set("wss://fallback.example/ws");
  auto r = cmd::viewer_identity_cmd(*rig.state);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->body, R"({"id":"123456789","key":")" + key +
                         R"(","name":")" + rig.state->config.copy().name +
                         R"(","signal_url":"wss://fallback.example/ws","force_relay":false,)"
                         R"("stun_url":"stun:stun.l.google.com:19302"})");
}

TEST(ViewerCommands, IdentityCarriesTheStunServerOfTheRun) {
  Rig rig;
  rig.state->stun_url.set("stun:127.0.0.1:3478");
  EXPECT_EQ(rig.body(cmd::viewer_identity_cmd(*rig.state)).at("stun_url"), "stun:127.0.0.1:3478");
  // An empty setting means no STUN server at all.
  rig.state->stun_url.set("");
  // The page gets null here, not an empty string.
  EXPECT_TRUE(rig.body(cmd::viewer_identity_cmd(*rig.state)).at("stun_url").is_null());
}

// A window system that cannot make windows.
class RefusingShell final : public farlin_remote_lib::Shell {
 public:
  // Runs the job at once on the caller's thread, so the test needs no window system's event loop.
  bool post(std::function<void()> job) override {
    job();
    return true;
  }
  void open_accept_window(const std::string&, bool) override {}
  std::expected<void, std::string> open_viewer_window(const farlin_remote_lib::shell::ViewerRequest& r) override {
    // Kept before the refusal, so the test can check what was asked for even though no window
    // opens.
    seen = r;
    return std::unexpected(std::string("brak ekranu"));
  }
  void emit_all(const std::string&, const std::string&) override {}
  void set_main_title(const std::string&) override {}
  void hide_main() override {}
  farlin_remote_lib::shell::ViewerRequest seen;
};

TEST(ViewerCommands, OpenViewerHandsTheRequestOnAndAnswersTheWindowSystemsError) {
  Rig rig;
  tqv_core::async::Runtime runtime{tqv_core::async::Runtime::Options{1, 1}};
  RefusingShell shell;
  farlin_remote_lib::App app{.runtime = runtime, .shell = shell};
  auto r = cmd::open_viewer_cmd(app, *rig.state, "123 456 789", "pw", "best", "hej");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "brak ekranu");
  // The spaces are still there: the target reaches the shell as it was typed.
  EXPECT_EQ(shell.seen.target, "123 456 789");
  EXPECT_EQ(shell.seen.quality, "best");
  EXPECT_EQ(shell.seen.message, "hej");
  runtime.shutdown();
}

}  // namespace
