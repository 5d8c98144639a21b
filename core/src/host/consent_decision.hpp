// The outcome of weighing a viewer's hello.
#pragma once

#include <string>
#include <variant>

#include <fmt/format.h>

#include "records/perm.hpp"

namespace tqv_core::host {

// Holds exactly one of three outcomes. Build it through the factories: Authorize is the first
// alternative, so a default-constructed decision would be an authorisation with a default perm.
struct ConsentDecision {
  struct Authorize {
    records::Perm perm;
  };
  struct Deny {
    // Passed on by deny_session to the session and the application; the bye gets only "timeout" or
    // "rejected".
    std::string reason;
  };
  struct AskUser {};

  std::variant<Authorize, Deny, AskUser> v;

  static ConsentDecision authorize(records::Perm p) { return {Authorize{p}}; }
  static ConsentDecision deny(std::string reason) { return {Deny{std::move(reason)}}; }
  static ConsentDecision ask() { return {AskUser{}}; }
  bool is_ask() const { return std::holds_alternative<AskUser>(v); }
  bool is_deny() const { return std::holds_alternative<Deny>(v); }
  bool is_authorize() const { return std::holds_alternative<Authorize>(v); }
};

// "Authorize(Perm { ... })", "Deny(\"locked\")", "AskUser".
std::string consent_debug(const ConsentDecision& d);

}  // namespace tqv_core::host

// Lets a decision be logged directly. Deriving from the string_view formatter keeps the usual
// width and alignment options working on the text.
template <>
struct fmt::formatter<tqv_core::host::ConsentDecision> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(const tqv_core::host::ConsentDecision& d, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(tqv_core::host::consent_debug(d), ctx);
  }
};
