// The unattended-access password: its Argon2id hash, and the state that
// throttles wrong guesses (a global lock, per-peer locks, recent failures).
// The host service task owns the state; the rules that set locks live with
// its session-event handling.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tqv_core::auth {

using Clock = std::chrono::steady_clock;
using Instant = Clock::time_point;

// "$argon2id$v=19$m=19456,t=2,p=1$<salt>$<hash>" with a fresh 16-byte salt;
// nothing when hashing fails.
std::optional<std::string> hash_unattended_password(std::string_view password);

// The same with a given salt, for checks against other Argon2 tools.
std::optional<std::string> hash_unattended_password_with_salt(std::string_view password,
                                                              std::span<const uint8_t> salt);

// Whether the password matches a stored Argon2 PHC hash (in constant time).
bool check_unattended_password(std::string_view password, std::string_view stored_hash);

struct PeerRecord {
  std::optional<Instant> lock;
  uint32_t count = 0;
};

struct UnattendedAuth {
  std::deque<Instant> recent_failures;
  std::optional<std::string> hash;
  std::optional<Instant> global_lock;
  std::map<std::string, PeerRecord, std::less<>> peers;

  // Makes the text the hash in force; an empty or absent text switches
  // unattended access off, an unusable one too (with a warning).
  void parse_password_hash(const std::optional<std::string>& text);

  // "locked" while a lock applies, else the hash in force (maybe absent).
  std::expected<std::optional<std::string>, std::string> check_lockout(std::string_view peer, Instant now) const;
};

}  // namespace tqv_core::auth
