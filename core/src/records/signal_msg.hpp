// The messages of the signalling protocol: SignalIn from the server (only
// read) and SignalOut to the server (only written), tagged by "t".
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "records/invite.hpp"
#include "records/json_write.hpp"
#include "records/platform_words.hpp"

namespace tqv_core::records {

struct SignalIn {
  struct Registered {
    std::string id;
    std::optional<TurnInfo> turn;
    std::optional<std::string> alias;
  };
  struct Incoming {
    std::string session;
    std::string from;
    std::string from_id;
    std::string from_name;
    std::optional<std::string> from_alias;
    bool alias_changed_recently = false;
    bool id_restored = false;
    bool same_account = false;
    std::optional<std::string> account;
    std::optional<std::string> message;
    std::optional<std::string> from_pub;
    std::optional<std::uint64_t> from_pub_changed_at;
    std::optional<Invite> via_invite;
  };
  struct Signal {
    std::string session;
    JsonValue data;  // passed on to the session as it came
  };
  struct Bye {
    std::string session;
    std::string reason;  // may be empty; the host then uses "closed"
  };
  struct Ping {};
  struct Pong {};
  struct Error {
    std::string code;
    std::string msg;
  };
  struct UpdateAvailable {
    std::string version;
  };

  using Body = std::variant<Registered, Incoming, Signal, Bye, Ping, Pong, Error, UpdateAvailable>;
  Body body;

  // One text frame of the server. The error is the reader's short text.
  static std::expected<SignalIn, std::string> from_str(std::string_view text);
};

struct SignalOut {
  struct Register {
    std::uint32_t v = 1;
    std::optional<std::string> id;  // none until the device has registered once
    std::string key;                // the device's secret key: never logged
    std::string name;
    std::string os = std::string(platform_words::kOsName);
    std::string app;  // the application version handed to the core at start-up
    std::optional<std::string> pub;
  };
  struct Signal {
    std::string session;
    JsonValue data;
  };
  struct Bye {
    std::string session;
    std::string reason;  // "closed", "rejected", "timeout" or "updating"
  };
  struct Ping {};
  struct Pong {};

  using Body = std::variant<Register, Signal, Bye, Ping, Pong>;
  Body body;

  // Appends the compact text of the message.
  void serialize(std::string& out) const;
  std::string serialize() const;
};

}  // namespace tqv_core::records
