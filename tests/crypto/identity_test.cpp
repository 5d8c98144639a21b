#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>

#include "encoding/base64.hpp"
#include "identity/identity_key.hpp"
#include "support/log_capture.hpp"
#include "support/scoped_mount.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace stdfs = std::filesystem;
using namespace tqv_crypto::identity;
using tqv_test::read_file;
using tqv_test::TempDir;
using tqv_test::write_file;

// RFC 8032, test 1: the seed and its public key.
constexpr const char* kSeedHex = "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";
constexpr const char* kPublicHex = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";

bool is_lower_hex(const std::string& s) {
  return s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

TEST(IdentityKey, LoadsTrimmedAndUpperCaseHexWithoutRewriting) {
  std::string upper = kSeedHex;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::string variants[] = {
      kSeedHex,
      std::string(kSeedHex) + "\n",
      std::string("  ") + kSeedHex + " \r\n",
      std::string("\xc2\xa0") + kSeedHex + "\xe3\x80\x80",  // no-break and ideographic spaces
      upper,
  };
  for (const auto& text : variants) {
    TempDir dir;
    write_file(dir / "identity.key", text);
    auto key = load_or_create_identity(dir.path());
    ASSERT_TRUE(key.has_value()) << key.error();
    EXPECT_EQ(hex_encode(key->public_key()), kPublicHex);
    EXPECT_EQ(hex_encode(key->seed()), kSeedHex);
    EXPECT_EQ(read_file(dir / "identity.key"), text);
  }
}

TEST(IdentityKey, DamagedFileIsAnErrorAndLeftAsItWas) {
  std::string with_g = kSeedHex;
  with_g[10] = 'g';
  const std::string bad[] = {std::string(kSeedHex).substr(0, 63), std::string(kSeedHex) + "0", with_g, ""};
  for (const auto& text : bad) {
    TempDir dir;
    write_file(dir / "identity.key", text);
    auto key = load_or_create_identity(dir.path());
    ASSERT_FALSE(key.has_value()) << text;
    EXPECT_EQ(key.error(), "uszkodzony identity.key");
    EXPECT_EQ(read_file(dir / "identity.key"), text);
  }
}

TEST(IdentityKey, FirstCallCreatesOwnerOnlyFileAndLogsOnce) {
  tqv_test::LogCapture logs;
  TempDir dir;
  ::chmod(dir.path().c_str(), 0755);
  auto first = load_or_create_identity(dir.path());
  ASSERT_TRUE(first.has_value()) << first.error();
  auto text = read_file(dir / "identity.key");
  EXPECT_EQ(text.size(), 64u);
  EXPECT_TRUE(is_lower_hex(text));
  struct stat st {};
  ASSERT_EQ(::stat((dir / "identity.key").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(dir.path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 077, 0u);

  auto fp = key_fingerprint(first->public_key_text());
  EXPECT_EQ(logs.count(tqv_core::log::Level::Info, "nowy klucz tozsamosci: " + fp), 1u);
  auto second = load_or_create_identity(dir.path());
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->public_key_text(), first->public_key_text());
  EXPECT_EQ(logs.count("nowy klucz tozsamosci"), 1u);
  // No temporary file is left beside the key.
  EXPECT_EQ(std::distance(stdfs::directory_iterator(dir.path()), stdfs::directory_iterator()), 1);
}

// One flipped bit may make the key file invalid UTF-8: what it held is still
// the installation's identity, so it is set aside for a person to restore,
// never replaced, and this process goes on without a stored key.
TEST(IdentityKey, FileThatIsNotTextIsSetAsideAndNeverReplaced) {
  std::string flipped = kSeedHex;
  flipped[17] = static_cast<char>(flipped[17] ^ 0x80);  // one high bit
  const std::string cases[] = {flipped, "\xff\xfe not utf-8", std::string(kSeedHex) + "\xc3"};
  for (const auto& bytes : cases) {
    tqv_test::LogCapture logs;
    TempDir dir;
    write_file(dir / "identity.key", bytes);
    auto key = load_or_create_identity(dir.path());
    ASSERT_FALSE(key.has_value()) << "a new key replaced the file";
    EXPECT_NE(key.error().find("identity.key.bad-"), std::string::npos) << key.error();
    EXPECT_FALSE(stdfs::exists(dir / "identity.key"));
    std::vector<stdfs::path> aside;
    for (const auto& e : stdfs::directory_iterator(dir.path())) aside.push_back(e.path());
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_TRUE(aside[0].filename().string().starts_with("identity.key.bad-")) << aside[0];
    EXPECT_EQ(read_file(aside[0]), bytes);
    EXPECT_EQ(logs.count(tqv_core::log::Level::Warn, "identity.key"), 1u);
    // A later load in the same run (the host and the trust store each load
    // the key) must not make a new key either: it would be stored and used
    // from the next start on while this run showed another.
    auto again = load_or_create_identity(dir.path());
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error(), key.error());
    EXPECT_FALSE(stdfs::exists(dir / "identity.key"));
  }
}

TEST(IdentityKey, FileThatIsNotTextStaysWhenItCannotBeSetAside) {
  TempDir dir;
  write_file(dir / "identity.key", "\xff\xfe not utf-8");
  // Root ignores a folder's modes: a read-only mount refuses the rename.
  auto ro = tqv_test::ScopedMount::read_only(dir.path());
  if (!ro.ok()) GTEST_SKIP() << "no read-only bind mount: " << ro.error();
  auto key = load_or_create_identity(dir.path());
  const std::string after = read_file(dir / "identity.key");
  ro.unmount();
  ASSERT_FALSE(key.has_value());
  EXPECT_NE(key.error().find("Read-only file system"), std::string::npos) << key.error();
  EXPECT_EQ(after, "\xff\xfe not utf-8");
}

TEST(IdentityKey, UnreadableKeyFileIsAnErrorAndNeverReplaced) {
  TempDir dir;
  // A folder in the key's place cannot be read (EISDIR): an I/O failure,
  // not a missing file, so nothing may be deleted or written.
  stdfs::create_directory(dir / "identity.key");
  write_file(dir / "identity.key" / "keep", "x");
  auto key = load_or_create_identity(dir.path());
  ASSERT_FALSE(key.has_value());
  EXPECT_NE(key.error(), "uszkodzony identity.key");
  EXPECT_EQ(read_file(dir / "identity.key" / "keep"), "x");
}

TEST(IdentityKey, MissingFolderFailsWithTheSystemsText) {
  TempDir dir;
  auto key = load_or_create_identity(dir / "absent");
  ASSERT_FALSE(key.has_value());
  EXPECT_EQ(key.error(), "No such file or directory");
  EXPECT_FALSE(stdfs::exists(dir / "absent"));
}

TEST(IdentityKey, ConcurrentCreatorsEndWithOneKey) {
  for (int round = 0; round < 5; ++round) {
    TempDir dir;
    std::vector<std::string> keys(8);
    std::vector<std::thread> threads;
    for (auto& slot : keys) {
      threads.emplace_back([&dir, &slot] {
        auto key = load_or_create_identity(dir.path());
        slot = key ? key->public_key_text() : "error: " + key.error();
      });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(std::set<std::string>(keys.begin(), keys.end()).size(), 1u) << keys[0];
    auto on_disk = load_or_create_identity(dir.path());
    ASSERT_TRUE(on_disk.has_value());
    EXPECT_EQ(on_disk->public_key_text(), keys[0]);
  }
}

TEST(IdentityKey, PublicKeyTextAndFingerprint) {
  for (int i = 0; i < 20; ++i) {
    auto text = generate_identity_key().public_key_text();
    EXPECT_EQ(text.size(), 43u);
    EXPECT_EQ(text.find_first_of("+/="), std::string::npos);
    EXPECT_EQ(tqv_crypto::encoding::base64_decode(text)->size(), 32u);
  }
  // SHA-256 of nothing begins e3b0c44298fc1c14.
  EXPECT_EQ(key_fingerprint("AAAA="), "e3b0c44298fc1c14");
  EXPECT_EQ(key_fingerprint(""), "e3b0c44298fc1c14");
  // SHA-256 of the bytes 'abc' begins ba7816bf8f01cfea.
  EXPECT_EQ(key_fingerprint("YWJj"), "ba7816bf8f01cfea");
  EXPECT_EQ(hex_encode(std::vector<uint8_t>{0x00, 0x0f, 0xa0, 0xff}), "000fa0ff");
}

}  // namespace
