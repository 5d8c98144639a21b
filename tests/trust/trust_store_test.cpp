/*
 * Tests TrustStore against real files in a temporary folder: host key pins, aliases, password
 * exchanges and the installation key. Most tests call the store and then read its JSON files back,
 * so both the returned result and what reached the disk are checked. Host proofs are signed with
 * generated keys over a session name, the role "host" and an answer text, and verify_host has to
 * judge them. Tests that expect a warning build a LogCapture before the store runs.
 */
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include <sys/stat.h>

#include "identity/binding.hpp"
#include "pake/argon2_kdf.hpp"
#include "pake/pake.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "trust/trust_store.hpp"

namespace {

namespace stdfs = std::filesystem;
using farlin_remote_lib::trust::HostVerifyResult;
using farlin_remote_lib::trust::TrustStore;
using tqv_crypto::identity::generate_identity_key;
using tqv_crypto::identity::sign_dtls_binding;
using tqv_test::read_file;
using tqv_test::TempDir;
using tqv_test::write_file;

// An SDP answer reduced to a version and a fingerprint line. The fingerprint is needed: without
// one, even a good proof gives bad_signature.
const std::string kAnswer = "v=0\r\na=fingerprint:sha-256 AB:CD\r\n";

// dir must stay above store: members are built in this order and the store's paths come from dir,
// while destruction runs the other way and removes the folder last. keys() throws a parse error if
// the key file has not been written, because read_file then returns an empty string.
struct Fixture {
  TempDir dir;
  TrustStore store{dir.path() / "data", dir.path() / "local" / "identity.json"};
  nlohmann::json keys() { return nlohmann::json::parse(read_file(store.host_keys_path())); }
};

// The key and alias files take the folder of the identity path, not the data folder given first.
// That folder must still be missing after construction; it appears with the first write.
TEST(TrustStore, FilesLieBesideIdentityJsonAndNothingIsTouchedAtCreation) {
  Fixture f;
  EXPECT_EQ(f.store.host_keys_path(), f.dir.path() / "local" / "host_keys.json");
  EXPECT_EQ(f.store.aliases_path(), f.dir.path() / "local" / "host_aliases.json");
  EXPECT_FALSE(stdfs::exists(f.dir.path() / "local"));
}

TEST(TrustStore, FirstContactPinsThenChecksAgainstThePin) {
  Fixture f;
  auto host = generate_identity_key();
  auto pk = host.public_key_text();
  auto proof = sign_dtls_binding(host, "s1", "host", kAnswer);

  // ok(true) means that this call met the host for the first time and pinned its key. The
  // identical call at the end finds the pin and returns ok(false).
  EXPECT_EQ(f.store.verify_host("dev-1", "s1", kAnswer, &proof, pk), HostVerifyResult::ok(true));
  EXPECT_EQ(f.keys(), (nlohmann::json{{"dev-1", pk}}));
  struct stat st {};
  ASSERT_EQ(::stat(f.store.host_keys_path().c_str(), &st), 0);
  // st_mode also carries the file type, so the mask leaves just the permission bits: owner-only
  // access for the file and, below, for its folder.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(f.store.host_keys_path().parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(f.store.verify_host("dev-1", "s1", kAnswer, &proof, pk), HostVerifyResult::ok(false));
}

TEST(TrustStore, VerifyOutcomesWithAPinnedKey) {
  Fixture f;
  auto host = generate_identity_key();
  auto other = generate_identity_key();
  // Pins the key directly, so the cases start from a known entry without a first contact.
  ASSERT_TRUE(f.store.put_entry(f.store.host_keys_path(), "dev", host.public_key_text()));
  // Compared again after the loop: none of the outcomes may rewrite the file, not even
  // key_changed, which reports the new key without adopting it.
  const std::string before = read_file(f.store.host_keys_path());

  auto good = sign_dtls_binding(host, "s", "host", kAnswer);
  auto by_other = sign_dtls_binding(other, "s", "host", kAnswer);
  using O = std::optional<std::string>;
  // With a pin and no presented key, the proof is checked against the pin. A different presented
  // key with a proof valid for it gives key_changed, carrying that key. With neither pin nor
  // presented key there is nothing to check against, so the result is legacy even when the proof
  // is null.
  struct Case {
    const char* name;
    std::string host;
    O presented;
    std::string sdp;
    // A pointer, so that a case can pass null for a host that sent no proof.
    const nlohmann::json* proof;
    HostVerifyResult expect;
  } cases[] = {
      {"pinned, nothing presented", "dev", O{}, kAnswer, &good, HostVerifyResult::ok(false)},
      {"pinned, proof by another key", "dev", O{}, kAnswer, &by_other, HostVerifyResult::bad_signature()},
      {"another key presented, valid for it", "dev", other.public_key_text(), kAnswer, &by_other,
       HostVerifyResult::key_changed(other.public_key_text())},
      {"no proof", "dev", O{}, kAnswer, nullptr, HostVerifyResult::bad_signature()},
      {"answer without fingerprint", "dev", O{}, "v=0\r\n", &good, HostVerifyResult::bad_signature()},
      {"nothing pinned or presented", "unknown", O{}, kAnswer, &good, HostVerifyResult::legacy()},
      {"legacy whatever the proof", "unknown", O{}, kAnswer, nullptr, HostVerifyResult::legacy()},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(f.store.verify_host(c.host, "s", c.sdp, c.proof, c.presented), c.expect) << c.name;
  }
  EXPECT_EQ(read_file(f.store.host_keys_path()), before);

  // The JSON form carries "first" for ok and "key" for key_changed; the other two results have
  // "result" alone.
  EXPECT_EQ(HostVerifyResult::ok(true).to_json(), (nlohmann::json{{"result", "ok"}, {"first", true}}));
  EXPECT_EQ(HostVerifyResult::legacy().to_json(), (nlohmann::json{{"result", "legacy"}}));
  EXPECT_EQ(HostVerifyResult::key_changed("k").to_json(), (nlohmann::json{{"result", "key_changed"}, {"key", "k"}}));
  EXPECT_EQ(HostVerifyResult::bad_signature().to_json(), (nlohmann::json{{"result", "bad_signature"}}));
}

TEST(TrustStore, UnusableFileReadsEmptyAndIsSetAsideBeforeTheNextWrite) {
  // Three kinds of damage: an object whose value is not a string, text that is not JSON, and valid
  // JSON that is an array.
  for (std::string damaged : {R"({"dev-old": 5})", "not json", "[\"a\"]"}) {
    // Built anew in each round, so the expected count of one covers this round's warning alone.
    tqv_test::LogCapture logs;
    Fixture f;
    stdfs::create_directories(f.store.host_keys_path().parent_path());
    write_file(f.store.host_keys_path(), damaged);
    auto host = generate_identity_key();
    auto proof = sign_dtls_binding(host, "s", "host", kAnswer);
    // The damaged content counts as no pins at all, so the host is a first contact and its key is
    // written to a new file.
    EXPECT_EQ(f.store.verify_host("dev", "s", kAnswer, &proof, host.public_key_text()), HostVerifyResult::ok(true));
    EXPECT_EQ(f.keys(), (nlohmann::json{{"dev", host.public_key_text()}}));

    // The end of the set-aside name is not known here, so the folder is searched by prefix.
    // Exactly one such file must exist, with the damaged bytes unchanged.
    std::vector<stdfs::path> aside;
    for (const auto& e : stdfs::directory_iterator(f.store.host_keys_path().parent_path()))
      if (e.path().filename().string().starts_with("host_keys.json.bad-")) aside.push_back(e.path());
    ASSERT_EQ(aside.size(), 1u) << damaged;
    EXPECT_EQ(read_file(aside[0]), damaged);
    EXPECT_EQ(logs.count(tqv_core::log::Level::Warn, "uszkodzony plik zaufania"), 1u);
  }
}

TEST(TrustStore, FailedPinIsLoggedAndTheResultStands) {
  tqv_test::LogCapture logs;
  TempDir dir;
  write_file(dir / "file", "x");
  // The trust folder cannot be made: a plain file stands in its place.
  TrustStore store(dir.path(), dir.path() / "file" / "identity.json");
  auto host = generate_identity_key();
  auto proof = sign_dtls_binding(host, "s", "host", kAnswer);
  // The proof was valid, so the caller still gets ok(true) although the pin could not be saved;
  // the warning is the only trace of the failed write.
  EXPECT_EQ(store.verify_host("dev", "s", kAnswer, &proof, host.public_key_text()), HostVerifyResult::ok(true));
  EXPECT_EQ(logs.count(tqv_core::log::Level::Warn, "zapis klucza hosta dev: "), 1u);
  EXPECT_EQ(store.alias_check("biuro@fl", "111111111"), "first");  // failure ignored
}

TEST(TrustStore, AliasesMapAliasToIdAndKeepTheFirst) {
  Fixture f;
  EXPECT_EQ(f.store.alias_lookup("dom@fl"), std::vector<std::string>{});
  // A new alias is stored and gives "first"; later calls compare the id with the stored one.
  // "changed" does not store the new id: after 222222222 is refused, the file still maps dom@fl to
  // 111111111.
  EXPECT_EQ(f.store.alias_check("dom@fl", "111111111"), "first");
  EXPECT_EQ(f.store.alias_check("dom@fl", "111111111"), "same");
  EXPECT_EQ(f.store.alias_check("dom@fl", "222222222"), "changed");
  EXPECT_EQ(nlohmann::json::parse(read_file(f.store.aliases_path())), (nlohmann::json{{"dom@fl", "111111111"}}));
  // The host renames itself; the old alias keeps its device, so a takeover
  // of it is still caught.
  EXPECT_EQ(f.store.alias_check("dom2@fl", "111111111"), "first");
  EXPECT_EQ(f.store.alias_check("dom@fl", "999999999"), "changed");
  EXPECT_EQ(f.store.alias_check("dom@fl", "111111111"), "same");
  EXPECT_EQ(nlohmann::json::parse(read_file(f.store.aliases_path())),
            (nlohmann::json{{"dom@fl", "111111111"}, {"dom2@fl", "111111111"}}));
  // An explicit re-pin replaces it.
  ASSERT_TRUE(f.store.pin_alias("dom@fl", "999999999"));
  EXPECT_EQ(f.store.alias_check("dom@fl", "999999999"), "same");
  // Pins are kept per alias, so replacing the one for dom@fl leaves dom2@fl on the device both
  // shared before.
  EXPECT_EQ(f.store.alias_check("dom2@fl", "111111111"), "same");
}

// One lookup takes either an alias or a device id. An alias gives its single id, an id gives the
// aliases stored for it, and an unknown name of either sort gives an empty list. The order is
// checked too: dom@fl comes before stary@fl, which is both the order of insertion and the sorted
// order.
TEST(TrustStore, AliasLookupGoesBothWays) {
  Fixture f;
  ASSERT_EQ(f.store.alias_check("dom@fl", "111111111"), "first");
  ASSERT_EQ(f.store.alias_check("biuro@fl", "222222222"), "first");
  ASSERT_EQ(f.store.alias_check("stary@fl", "111111111"), "first");
  EXPECT_EQ(f.store.alias_lookup("dom@fl"), std::vector<std::string>{"111111111"});
  EXPECT_EQ(f.store.alias_lookup("111111111"), (std::vector<std::string>{"dom@fl", "stary@fl"}));
  EXPECT_EQ(f.store.alias_lookup("222222222"), std::vector<std::string>{"biuro@fl"});
  EXPECT_EQ(f.store.alias_lookup("inny@fl"), std::vector<std::string>{});
  EXPECT_EQ(f.store.alias_lookup("333333333"), std::vector<std::string>{});
}

TEST(TrustStore, AnAliasFileOfTheOldFormIsTurnedRoundOnce) {
  // Earlier builds kept device id -> alias. A member whose name is a device
  // id and whose value is not is of that form; where both forms name one
  // alias, the alias -> id member is the newer pin.
  struct Case {
    const char* file;
    nlohmann::json after;
  };
  // In the fourth case turning the first member round would give dom@fl -> 111111111, but dom@fl
  // already names 333333333, so the old member is dropped and one entry remains. The last case is
  // already in the new form and must come through unchanged.
  const Case cases[] = {
      {R"({"111111111": "dom@fl"})", {{"dom@fl", "111111111"}}},
      {R"({"111111111": "dom@fl", "222222222": "biuro@fl"})", {{"dom@fl", "111111111"}, {"biuro@fl", "222222222"}}},
      {R"({"111111111": "dom@fl", "biuro@fl": "222222222"})", {{"dom@fl", "111111111"}, {"biuro@fl", "222222222"}}},
      {R"({"111111111": "dom@fl", "dom@fl": "333333333"})", {{"dom@fl", "333333333"}}},
      {R"({"dom@fl": "111111111"})", {{"dom@fl", "111111111"}}},
  };
  for (const auto& c : cases) {
    Fixture f;
    stdfs::create_directories(f.store.aliases_path().parent_path());
    write_file(f.store.aliases_path(), c.file);
    // c.after is const, and indexing a const json object needs an existing key, so a new case must
    // have a dom@fl member as well.
    const std::string id = c.after["dom@fl"];
    EXPECT_EQ(f.store.alias_check("dom@fl", id), "same") << c.file;
    // A wrong id is refused on a converted file as on any other and is not stored, so the file
    // must still equal c.after on the next line.
    EXPECT_EQ(f.store.alias_check("dom@fl", "555555555"), "changed") << c.file;
    EXPECT_EQ(nlohmann::json::parse(read_file(f.store.aliases_path())), c.after) << c.file;
    EXPECT_EQ(f.store.alias_lookup(id), std::vector<std::string>{"dom@fl"}) << c.file;
    // A second store over the rewritten file finds nothing to turn round.
    TrustStore again{f.dir.path() / "data", f.dir.path() / "local" / "identity.json"};
    EXPECT_EQ(again.alias_check("dom@fl", id), "same") << c.file;
    EXPECT_EQ(nlohmann::json::parse(read_file(f.store.aliases_path())), c.after) << c.file;
  }
}

TEST(TrustStore, PendingExchangesAreConfirmedOnce) {
  Fixture f;
  tqv_crypto::pake::Argon2Params p;
  p.m = 64;
  p.t = 1;
  const uint8_t salt[16] = {7};
  auto hash = *tqv_crypto::pake::argon2_phc(p, "pw", salt);

  // A session for which no exchange was started is simply refused.
  EXPECT_FALSE(f.store.pake_confirm("none", "x"));

  // Plays one whole exchange with the same password on both sides: the host's challenge, the
  // store's answer, then the host's finish, which yields the confirmation that pake_confirm
  // expects. The host's state is moved into the finish, so each call starts a new one. The store
  // is left with a pending exchange for the session.
  auto exchange = [&](const std::string& session) {
    auto host = tqv_crypto::pake::pake_host_start(hash, session, "fo", "fa");
    auto answer = f.store.pake_start(session, "pw", host->challenge, "fo", "fa");
    EXPECT_TRUE(answer.has_value());
    return *tqv_crypto::pake::pake_host_finish(std::move(host->state), (*answer)["msg"].get<std::string>(),
                                               (*answer)["confirm"].get<std::string>());
  };
  auto c1 = exchange("s");
  EXPECT_TRUE(f.store.pake_confirm("s", c1));
  // The first confirmation used up the pending exchange, so the same correct value is now refused.
  EXPECT_FALSE(f.store.pake_confirm("s", c1));

  // A second exchange for the session replaces the first one's key.
  auto older = exchange("t");
  exchange("t");
  EXPECT_FALSE(f.store.pake_confirm("t", older));
  // The refused confirmation above used up what was pending, so two more exchanges are run to show
  // that the later one counts.
  exchange("t");
  auto newer = exchange("t");
  EXPECT_TRUE(f.store.pake_confirm("t", newer));

  // A wrong confirmation uses up the attempt.
  auto c4 = exchange("u");
  // One added character makes the correct value wrong. The correct one then fails too, so an
  // exchange allows a single guess.
  EXPECT_FALSE(f.store.pake_confirm("u", c4 + "="));
  EXPECT_FALSE(f.store.pake_confirm("u", c4));

  // An algorithm that is not supported comes back as an error text instead of an answer, and a
  // confirmation for that session is refused.
  auto bad = f.store.pake_start("v", "pw", nlohmann::json{{"alg", "scrypt"}}, "fo", "fa");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error(), "unsupported algorithm");
  EXPECT_FALSE(f.store.pake_confirm("v", "x"));
}

TEST(TrustStore, InstallationKeyIsMadeOnceAndStored) {
  TempDir dir;
  TrustStore store(dir.path(), dir.path() / "identity.json");
  std::vector<std::string> keys(6);
  std::vector<std::thread> threads;
  // Each thread writes its own element through k, so the results need no lock, but keys must not
  // be resized before the joins. The six calls race to make the key, and the set below must hold
  // one distinct value.
  for (auto& k : keys) threads.emplace_back([&] { k = store.installation_key().public_key_text(); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(std::set<std::string>(keys.begin(), keys.end()).size(), 1u);
  // Loading from the same folder would create a different key if the store had kept its own in
  // memory only; equal text shows that it was saved.
  auto again = tqv_crypto::identity::load_or_create_identity(dir.path());
  ASSERT_TRUE(again);
  EXPECT_EQ(again->public_key_text(), keys[0]);
}

TEST(TrustStore, DamagedIdentityGivesATemporaryKeyAndKeepsTheFile) {
  tqv_test::LogCapture logs;
  TempDir dir;
  write_file(dir / "identity.key", "damaged");
  TrustStore store(dir.path(), dir.path() / "identity.json");
  // The unreadable file makes the store go on with a temporary key. Both calls must return the
  // same one, with one warning between them, and the file keeps its bytes instead of being
  // replaced by the new key.
  auto pk = store.installation_key().public_key_text();
  EXPECT_EQ(store.installation_key().public_key_text(), pk);
  EXPECT_EQ(logs.count(tqv_core::log::Level::Warn, "klucz instalacji: uszkodzony identity.key - tymczasowy"), 1u);
  EXPECT_EQ(read_file(dir / "identity.key"), "damaged");
}

}  // namespace
