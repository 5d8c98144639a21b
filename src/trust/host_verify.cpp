/*
 * Turns a check's outcome into JSON with only the fields that belong to its kind; a kind that no
 * case returns ends as "bad_signature".
 */
#include "trust/host_verify.hpp"

namespace farlin_remote_lib::trust {

nlohmann::json HostVerifyResult::to_json() const {
  switch (kind) {
    case Kind::Ok: return {{"result", "ok"}, {"first", first}};
    case Kind::Legacy: return {{"result", "legacy"}};
    case Kind::KeyChanged: return {{"result", "key_changed"}, {"key", key}};
    case Kind::BadSignature: break;
  }
  return {{"result", "bad_signature"}};
}

}  // namespace farlin_remote_lib::trust
