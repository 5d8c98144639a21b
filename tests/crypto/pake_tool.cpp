// A line-oriented driver of the crypto library for the Node cross-check:
// each input line is one JSON command, each output line its JSON result.
// The host's pending exchange lives between "host_start" and "host_finish".
#include <iostream>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "encoding/base64.hpp"
#include "identity/binding.hpp"
#include "identity/identity_key.hpp"
#include "pake/argon2_kdf.hpp"
#include "pake/pake.hpp"

using nlohmann::json;
namespace id = tqv_crypto::identity;
namespace pk = tqv_crypto::pake;

namespace {

// A key that is absent, null or not a string gives no value, while an empty string is kept as a
// value.
std::optional<std::string> opt_string(const json& cmd, const char* name) {
  auto it = cmd.find(name);
  if (it == cmd.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::vector<uint8_t> from_hex(const std::string& hex) {
  std::vector<uint8_t> out;
  // Takes two digits at a time and drops an odd last one, so "abc" gives the single byte 0xab.
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

}  // namespace

int main() {
  std::optional<pk::PakeHostState> host;
  std::string line;
  while (std::getline(std::cin, line)) {
    json cmd = json::parse(line, nullptr, false);
    json out = json::object();
    // A command without "cmd" becomes an empty name and gets the "unknown command" reply.
    const std::string op = cmd.value("cmd", "");
    if (op == "hash") {
      pk::Argon2Params p;
      p.m = cmd.value("m", 19456u);
      p.t = cmd.value("t", 2u);
      p.p = cmd.value("p", 1u);
      // The salt is the raw bytes of the JSON string, not base64. It is held in a variable because
      // the span passed below points into it.
      std::string salt = cmd["salt"];
      auto phc = pk::argon2_phc(p, cmd["password"].get<std::string>(),
                                std::span(reinterpret_cast<const uint8_t*>(salt.data()), salt.size()));
      out["phc"] = phc ? json(*phc) : json(nullptr);
    } else if (op == "host_start") {
      auto started = pk::pake_host_start(cmd["hash"].get<std::string>(), cmd["session"].get<std::string>(),
                                         cmd["fpOffer"].get<std::string>(), cmd["fpAnswer"].get<std::string>());
      if (started) {
        out["challenge"] = started->challenge;
        // Replaces a pending exchange that was not finished, so one is held at a time.
        host.emplace(std::move(started->state));
      } else {
        out["challenge"] = nullptr;
      }
    } else if (op == "host_finish") {
      std::optional<std::string> confirm;
      if (host) {
        confirm = pk::pake_host_finish(std::move(*host), cmd["msg"].get<std::string>(), cmd["confirm"].get<std::string>());
        // Moving out of the optional leaves it non-empty, so it must be cleared. A second
        // "host_finish" then replies null instead of using spent state.
        host.reset();
      }
      out["confirm"] = confirm ? json(*confirm) : json(nullptr);
    } else if (op == "viewer_respond") {
      auto r = pk::pake_viewer_respond(cmd["password"].get<std::string>(), cmd["challenge"],
                                       cmd["session"].get<std::string>(), cmd["fpOffer"].get<std::string>(),
                                       cmd["fpAnswer"].get<std::string>());
      if (r) {
        out["answer"] = r->answer;
        // The viewer keeps nothing between commands: the caller passes this key back in
        // "check_confirm".
        out["key"] = id::hex_encode(r->key);
      } else {
        out["error"] = r.error();
      }
    } else if (op == "check_confirm") {
      auto k = from_hex(cmd["key"].get<std::string>());
      pk::SharedKey key{};
      // Shorter input leaves zeros at the end of the key and longer input is cut at the key's
      // size, so the copy stays within both buffers.
      std::copy_n(k.begin(), std::min(k.size(), key.size()), key.begin());
      out["ok"] = pk::pake_check_confirm(key, cmd["role"].get<std::string>(), cmd["session"].get<std::string>(),
                                         cmd["confirm"].get<std::string>());
    } else if (op == "sign") {
      auto seed = from_hex(cmd["seed"].get<std::string>());
      // The seed must decode to at least 32 bytes, because the fixed-size span takes that many
      // without checking the vector's length.
      auto key = id::IdentityKey::from_seed(std::span<const uint8_t, 32>(seed.data(), 32));
      out["public"] = key.public_key_text();
      out["proof"] = id::sign_dtls_binding(key, cmd["session"].get<std::string>(), cmd["role"].get<std::string>(),
                                           cmd["sdp"].get<std::string>());
    } else if (op == "verify") {
      // A null pointer means that no proof was sent. A proof of JSON null is passed on as a value,
      // so the two cases stay distinct.
      const json* proof = cmd.contains("proof") ? &cmd["proof"] : nullptr;
      auto r = id::verify_dtls_binding(opt_string(cmd, "pinned"), opt_string(cmd, "presented"),
                                       cmd["session"].get<std::string>(), cmd["role"].get<std::string>(),
                                       cmd["sdp"].get<std::string>(), proof);
      // Success and failure share one field: the returned text or the name of the failure.
      out["result"] = r ? *r : std::string(id::binding_failure_name(r.error()));
    } else {
      out["error"] = "unknown command";
    }
    // endl also flushes, so a caller that waits for this reply before it sends the next command
    // does not hang.
    std::cout << out.dump() << std::endl;
  }
  return 0;
}
