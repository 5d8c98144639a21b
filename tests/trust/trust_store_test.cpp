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

const std::string kAnswer = "v=0\r\na=fingerprint:sha-256 AB:CD\r\n";

struct Fixture {
  TempDir dir;
  TrustStore store{dir.path() / "data", dir.path() / "local" / "identity.json"};
  nlohmann::json keys() { return nlohmann::json::parse(read_file(store.host_keys_path())); }
};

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

  EXPECT_EQ(f.store.verify_host("dev-1", "s1", kAnswer, &proof, pk), HostVerifyResult::ok(true));
  EXPECT_EQ(f.keys(), (nlohmann::json{{"dev-1", pk}}));
  struct stat st {};
  ASSERT_EQ(::stat(f.store.host_keys_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(f.store.host_keys_path().parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(f.store.verify_host("dev-1", "s1", kAnswer, &proof, pk), HostVerifyResult::ok(false));
}

TEST(TrustStore, VerifyOutcomesWithAPinnedKey) {
  Fixture f;
  auto host = generate_identity_key();
  auto other = generate_identity_key();
  ASSERT_TRUE(f.store.put_entry(f.store.host_keys_path(), "dev", host.public_key_text()));
  const std::string before = read_file(f.store.host_keys_path());

  auto good = sign_dtls_binding(host, "s", "host", kAnswer);
  auto by_other = sign_dtls_binding(other, "s", "host", kAnswer);
  using O = std::optional<std::string>;
  struct Case {
    const char* name;
    std::string host;
    O presented;
    std::string sdp;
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

  EXPECT_EQ(HostVerifyResult::ok(true).to_json(), (nlohmann::json{{"result", "ok"}, {"first", true}}));
  EXPECT_EQ(HostVerifyResult::legacy().to_json(), (nlohmann::json{{"result", "legacy"}}));
  EXPECT_EQ(HostVerifyResult::key_changed("k").to_json(), (nlohmann::json{{"result", "key_changed"}, {"key", "k"}}));
  EXPECT_EQ(HostVerifyResult::bad_signature().to_json(), (nlohmann::json{{"result", "bad_signature"}}));
}

TEST(TrustStore, UnusableFileReadsEmptyAndIsSetAsideBeforeTheNextWrite) {
  for (std::string damaged : {R"({"dev-old": 5})", "not json", "[\"a\"]"}) {
    tqv_test::LogCapture logs;
    Fixture f;
    stdfs::create_directories(f.store.host_keys_path().parent_path());
    write_file(f.store.host_keys_path(), damaged);
    auto host = generate_identity_key();
    auto proof = sign_dtls_binding(host, "s", "host", kAnswer);
    EXPECT_EQ(f.store.verify_host("dev", "s", kAnswer, &proof, host.public_key_text()), HostVerifyResult::ok(true));
    EXPECT_EQ(f.keys(), (nlohmann::json{{"dev", host.public_key_text()}}));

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
  EXPECT_EQ(store.verify_host("dev", "s", kAnswer, &proof, host.public_key_text()), HostVerifyResult::ok(true));
  EXPECT_EQ(logs.count(tqv_core::log::Level::Warn, "zapis klucza hosta dev: "), 1u);
  EXPECT_EQ(store.alias_check("dev", "Biuro"), "first");  // failure ignored
}

TEST(TrustStore, AliasesMapIdToAliasAndKeepTheFirst) {
  Fixture f;
  EXPECT_EQ(f.store.alias_lookup("123 456 789"), std::vector<std::string>{});
  EXPECT_EQ(f.store.alias_check("123 456 789", "Biuro"), "first");
  EXPECT_EQ(f.store.alias_check("123 456 789", "Biuro"), "same");
  EXPECT_EQ(f.store.alias_check("123 456 789", "biuro"), "changed");
  EXPECT_EQ(f.store.alias_lookup("123 456 789"), std::vector<std::string>{"Biuro"});
  EXPECT_EQ(nlohmann::json::parse(read_file(f.store.aliases_path())), (nlohmann::json{{"123 456 789", "Biuro"}}));
  // An explicit re-pin replaces it.
  ASSERT_TRUE(f.store.put_entry(f.store.aliases_path(), "123 456 789", "Dom"));
  EXPECT_EQ(f.store.alias_check("123 456 789", "Dom"), "same");
}

TEST(TrustStore, AliasLookupOfAnAliasGivesEveryIdPinnedToIt) {
  Fixture f;
  ASSERT_EQ(f.store.alias_check("111111111", "dom@fl"), "first");
  ASSERT_EQ(f.store.alias_check("222222222", "biuro@fl"), "first");
  ASSERT_EQ(f.store.alias_check("333333333", "dom@fl"), "first");
  EXPECT_EQ(f.store.alias_lookup("dom@fl"), (std::vector<std::string>{"111111111", "333333333"}));
  EXPECT_EQ(f.store.alias_lookup("222222222"), std::vector<std::string>{"biuro@fl"});
  EXPECT_EQ(f.store.alias_lookup("inny@fl"), std::vector<std::string>{});
}

TEST(TrustStore, PendingExchangesAreConfirmedOnce) {
  Fixture f;
  tqv_crypto::pake::Argon2Params p;
  p.m = 64;
  p.t = 1;
  const uint8_t salt[16] = {7};
  auto hash = *tqv_crypto::pake::argon2_phc(p, "pw", salt);

  EXPECT_FALSE(f.store.pake_confirm("none", "x"));

  auto exchange = [&](const std::string& session) {
    auto host = tqv_crypto::pake::pake_host_start(hash, session, "fo", "fa");
    auto answer = f.store.pake_start(session, "pw", host->challenge, "fo", "fa");
    EXPECT_TRUE(answer.has_value());
    return *tqv_crypto::pake::pake_host_finish(std::move(host->state), (*answer)["msg"].get<std::string>(),
                                               (*answer)["confirm"].get<std::string>());
  };
  auto c1 = exchange("s");
  EXPECT_TRUE(f.store.pake_confirm("s", c1));
  EXPECT_FALSE(f.store.pake_confirm("s", c1));

  // A second exchange for the session replaces the first one's key.
  auto older = exchange("t");
  exchange("t");
  EXPECT_FALSE(f.store.pake_confirm("t", older));
  exchange("t");
  auto newer = exchange("t");
  EXPECT_TRUE(f.store.pake_confirm("t", newer));

  // A wrong confirmation uses up the attempt.
  auto c4 = exchange("u");
  EXPECT_FALSE(f.store.pake_confirm("u", c4 + "="));
  EXPECT_FALSE(f.store.pake_confirm("u", c4));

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
  for (auto& k : keys) threads.emplace_back([&] { k = store.installation_key().public_key_text(); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(std::set<std::string>(keys.begin(), keys.end()).size(), 1u);
  auto again = tqv_crypto::identity::load_or_create_identity(dir.path());
  ASSERT_TRUE(again);
  EXPECT_EQ(again->public_key_text(), keys[0]);
}

TEST(TrustStore, DamagedIdentityGivesATemporaryKeyAndKeepsTheFile) {
  tqv_test::LogCapture logs;
  TempDir dir;
  write_file(dir / "identity.key", "damaged");
  TrustStore store(dir.path(), dir.path() / "identity.json");
  auto pk = store.installation_key().public_key_text();
  EXPECT_EQ(store.installation_key().public_key_text(), pk);
  EXPECT_EQ(logs.count(tqv_core::log::Level::Warn, "klucz instalacji: uszkodzony identity.key - tymczasowy"), 1u);
  EXPECT_EQ(read_file(dir / "identity.key"), "damaged");
}

}  // namespace
