/*
 * Tests password hashing for unattended access and the lockout decision built on it. Hashes are
 * checked for their stored form, for a round trip and, where the argon2 command-line tool is
 * installed, against its output. The UnattendedAuth tests load a hash with parse_password_hash and
 * then ask check_lockout, which answers with an error, a hash or no hash. Locks are written
 * straight into the object and the time is passed in, so the boundaries are tested without
 * sleeping.
 */
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <regex>
#include <string>

#include "auth/unattended_auth.hpp"
#include "support/log_capture.hpp"

namespace {

using namespace tqv_core::auth;
using namespace std::chrono_literals;

constexpr const char* kWarning = "nieprawidlowy hash hasla nienadzorowanego - dostep nienadzorowany wylaczony";

TEST(UnattendedPassword, HashHasTheStoredFormAndChecks) {
  auto a = hash_unattended_password("sekret 123");
  auto b = hash_unattended_password("sekret 123");
  ASSERT_TRUE(a && b);
  // Base64 without padding: 22 characters carry a 16-byte salt (128 bits / 6, rounded up) and 43
  // carry a 32-byte hash. The cost parameters are fixed here, so changing them in the hasher must
  // change this pattern too.
  std::regex form(R"(\$argon2id\$v=19\$m=19456,t=2,p=1\$[A-Za-z0-9+/]{22}\$[A-Za-z0-9+/]{43})");
  EXPECT_TRUE(std::regex_match(*a, form)) << *a;
  EXPECT_NE(*a, *b);  // a new salt each time
  EXPECT_NE(a->substr(30, 22), b->substr(30, 22));
  EXPECT_TRUE(check_unattended_password("sekret 123", *a));
  EXPECT_FALSE(check_unattended_password("sekret 124", *a));
  // Text that is no hash at all counts as a failed check, not as an error of its own.
  EXPECT_FALSE(check_unattended_password("sekret 123", "not a hash"));
}

// Returns what the command wrote to standard output, less the trailing line ends, so it can be
// compared directly with a string. The exit status is dropped: a command that cannot start or
// prints nothing gives an empty string.
std::string run(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return out;
  std::array<char, 256> buf{};
  while (size_t n = std::fread(buf.data(), 1, buf.size(), pipe)) out.append(buf.data(), n);
  ::pclose(pipe);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

// The reference tool of the Argon2 authors must produce the very same PHC
// string for the same password, salt and parameters.
TEST(UnattendedPassword, MatchesTheArgon2ReferenceTool) {
  if (run("command -v argon2").empty()) GTEST_SKIP() << "argon2 tool not installed";
  const std::string salt = "sol-16-bajtowa!!";
  for (std::string password : {"haslo", "dwa slowa", "zażółć gęślą jaźń"}) {
    auto ours = hash_unattended_password_with_salt(
        password, std::span(reinterpret_cast<const uint8_t*>(salt.data()), salt.size()));
    ASSERT_TRUE(ours);
    // printf '%s' adds no newline, which argon2 would otherwise hash as part of the password.
    // Password and salt sit inside single quotes, so a test value holding a single quote would
    // break the command.
    auto theirs = run("printf '%s' '" + password + "' | argon2 '" + salt + "' -id -t 2 -k 19456 -p 1 -l 32 -e");
    EXPECT_EQ(*ours, theirs) << password;
  }
}

TEST(UnattendedAuth, ParsePasswordHash) {
  tqv_test::LogCapture logs;
  auto good = hash_unattended_password("x");
  ASSERT_TRUE(good);
  struct Case {
    std::optional<std::string> text;
    bool in_force;
    bool warns;
  } cases[] = {
      {*good, true, false},
      {"$argon2i$v=19$m=64,t=1,p=1$c2FsdHNhbHQ$aGFzaGhhc2hoYXNo", true, false},
      {"$scrypt$ln=15,r=8,p=1$c2FsdHNhbHQ$aGFzaGhhc2hoYXNo", false, true},
      {"$argon$v=19$m=64,t=1,p=1$c2FsdHNhbHQ", false, true},
      {"plain password", false, true},
      {"", false, false},
      {std::nullopt, false, false},
  };
  for (const auto& c : cases) {
    UnattendedAuth auth;
    // Starting from an older hash shows that refused or absent text clears it instead of leaving
    // it in force.
    auth.hash = "previous";
    logs.clear();
    auth.parse_password_hash(c.text);
    EXPECT_EQ(auth.hash.has_value(), c.in_force) << c.text.value_or("<none>");
    if (c.in_force) {
      EXPECT_EQ(*auth.hash, *c.text);
    }
    EXPECT_EQ(logs.count(tqv_core::log::Level::Warn, kWarning), c.warns ? 1u : 0u) << c.text.value_or("<none>");
    // Two layers: the outer result fails only under a lock, and none is set here; the inner
    // optional is empty when unattended access is off.
    auto r = auth.check_lockout("peer", Clock::now());
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->has_value(), c.in_force);
  }
}

TEST(UnattendedAuth, LockoutBoundaries) {
  const Instant t0{};
  const Instant lock_end = t0 + 10s;
  using R = std::string;  // "locked", "hash" or "off"
  // Flattens the nested result into one word; the error text is passed through unchanged, so
  // "locked" is checked literally.
  auto outcome = [](const UnattendedAuth& auth, const std::string& peer, Instant now) -> R {
    auto r = auth.check_lockout(peer, now);
    if (!r) return r.error();
    return r->has_value() ? "hash" : "off";
  };
  UnattendedAuth auth;
  // Hashed once and copied for each case, as Argon2 is slow by design.
  auth.parse_password_hash(*hash_unattended_password("x"));

  struct Case {
    const char* name;
    std::optional<Instant> global;
    std::optional<Instant> peer_lock;
    bool hash;
    Instant now;
    R expect;
  } cases[] = {
      {"no locks", std::nullopt, std::nullopt, true, t0, "hash"},
      {"global 1 ms before end", lock_end, std::nullopt, true, lock_end - 1ms, "locked"},
      {"global at end", lock_end, std::nullopt, true, lock_end, "hash"},
      {"peer 1 ms before end", std::nullopt, lock_end, true, lock_end - 1ms, "locked"},
      {"peer at end", std::nullopt, lock_end, true, lock_end, "hash"},
      {"peer lock passed, record kept", std::nullopt, lock_end, true, lock_end + 1h, "hash"},
      {"no hash beats a global lock", lock_end, std::nullopt, false, t0, "off"},
      {"no hash beats a peer lock", std::nullopt, lock_end, false, t0, "off"},
  };
  // A lock ends exactly at its instant: with lock_end at 10 s, 9.999 s is still "locked" and 10 s
  // already gives "hash".
  for (const auto& c : cases) {
    UnattendedAuth a = auth;
    if (!c.hash) a.parse_password_hash(std::nullopt);
    a.global_lock = c.global;
    if (c.peer_lock) a.peers["peer"] = PeerRecord{c.peer_lock, 3};
    EXPECT_EQ(outcome(a, "peer", c.now), c.expect) << c.name;
    // Another peer is held back only by the global lock.
    EXPECT_EQ(outcome(a, "other", c.now), c.global && c.hash && c.now < *c.global ? "locked" : (c.hash ? "hash" : "off"))
        << c.name;
  }
}

}  // namespace
