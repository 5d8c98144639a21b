// Records that the signalling server nests in its messages: an invitation
// with its permission ceiling, and relay (TURN) credentials. Only read.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "records/buffered_value.hpp"

namespace tqv_core::records {

struct InvitePerm {
  bool input = false;
  bool clipboard = false;
  bool files = false;
  bool audio = false;

  friend bool operator==(const InvitePerm&, const InvitePerm&) = default;
  static std::expected<InvitePerm, std::string> deserialize(const BufferedValue& v);
};

struct Invite {
  std::string invite_id;
  std::uint64_t created_at = 0;
  InvitePerm perm;
  std::optional<std::uint64_t> session_limit_secs;  // none or 0: no limit
  bool pin_used = false;
  bool require_accept = true;
  std::string note;

  friend bool operator==(const Invite&, const Invite&) = default;
  static std::expected<Invite, std::string> deserialize(const BufferedValue& v);
  // null reads as none.
  static std::expected<std::optional<Invite>, std::string> deserialize_optional(const BufferedValue& v);
};

struct TurnInfo {
  std::vector<std::string> urls;
  std::string username;
  std::string credential;  // a secret issued by the server: never logged
  std::uint64_t ttl = 0;

  friend bool operator==(const TurnInfo&, const TurnInfo&) = default;
  static std::expected<TurnInfo, std::string> deserialize(const BufferedValue& v);
  static std::expected<std::optional<TurnInfo>, std::string> deserialize_optional(const BufferedValue& v);
};

}  // namespace tqv_core::records
