// The outcome of a host-key check, as the pages receive it: tagged by
// "result" ("ok" with "first", "legacy", "key_changed" with "key",
// "bad_signature").
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace farlin_remote_lib::trust {

struct HostVerifyResult {
  enum class Kind { Ok, Legacy, KeyChanged, BadSignature };
  Kind kind = Kind::BadSignature;
  bool first = false;  // Ok: no key was pinned before
  std::string key;     // KeyChanged: the key the host presented

  static HostVerifyResult ok(bool first) { return {Kind::Ok, first, {}}; }
  static HostVerifyResult legacy() { return {Kind::Legacy, false, {}}; }
  static HostVerifyResult key_changed(std::string key) { return {Kind::KeyChanged, false, std::move(key)}; }
  static HostVerifyResult bad_signature() { return {Kind::BadSignature, false, {}}; }

  nlohmann::json to_json() const;
  bool operator==(const HostVerifyResult&) const = default;
};

}  // namespace farlin_remote_lib::trust
