/*
 * Keeps the pins of hosts and aliases, runs the viewer's side of the password exchange and holds
 * the installation key. The pins sit in two JSON files beside the identity file; lookups read them
 * afresh, and writes go through put_entry, or through read_aliases when it turns old entries
 * round. pake_start must come before pake_confirm, which uses up the stored exchange. File
 * rewrites and pending exchanges have a mutex each, and the key is made once.
 */
#include "trust/trust_store.hpp"

#include <algorithm>

#include <sodium.h>

#include "fs/atomic_write.hpp"
#include "fs/set_aside.hpp"
#include "identity/binding.hpp"
#include "identity/identity_file.hpp"
#include "log/log.hpp"
#include "pake/pake.hpp"
#include "trust/trust_file.hpp"

namespace farlin_remote_lib::trust {
namespace {

constexpr const char* kTarget = "farlin_remote_lib::trust";
using tqv_crypto::identity::BindingFailure;

std::optional<std::string> lookup(const std::filesystem::path& path, std::string_view id) {
  auto file = read_trust_file(path);
  auto it = file.entries.find(std::string(id));
  if (it == file.entries.end()) return std::nullopt;
  return it->second;
}

}  // namespace

// Each PendingPake wipes its own key bytes, the table's entry as well as the copy that
// pake_confirm makes.
PendingPake::~PendingPake() { sodium_memzero(key.data(), key.size()); }

TrustStore::TrustStore(std::filesystem::path data_dir, const std::filesystem::path& identity_file)
    : data_dir_(std::move(data_dir)),
      host_keys_path_(identity_file.parent_path() / "host_keys.json"),
      aliases_path_(identity_file.parent_path() / "host_aliases.json") {}

// data_dir is passed as a copy: the order in which arguments are evaluated is not fixed, so a move
// could empty it before identity_path reads it.
TrustStore::TrustStore(std::filesystem::path data_dir)
    : TrustStore(data_dir, identity::identity_path(data_dir)) {}

std::expected<void, std::string> TrustStore::put_entry(const std::filesystem::path& path, std::string_view key,
                                                       std::string_view value) {
  // Reading, changing and writing are one step under the lock; otherwise two writers could start
  // from the same contents and the later would drop the other's entry.
  std::lock_guard lock(file_mutex_);
  auto file = read_trust_file(path);
  if (file.state == TrustFileState::Unusable) {
    // Only an outside change makes a file unusable; keep what it holds.
    auto aside = tqv_core::fs::set_aside(path);
    // If the move fails nothing is written and the old bytes stay in place. After a move, entries
    // is empty and the new file starts with this one pin.
    if (!aside) return std::unexpected(aside.error());
    TQV_WARN(kTarget, "uszkodzony plik zaufania {} - odlozony jako {}", path.string(), aside->string());
  }
  file.entries[std::string(key)] = std::string(value);
  nlohmann::json object(file.entries);
  return tqv_core::fs::write_json_atomic(path, object, tqv_core::fs::Access::Owner);
}

namespace {

// Earlier builds kept device id -> alias, which let a renamed host's new
// alias overwrite the pin of its old one. A member named by a device id
// (nine digits) whose value is not one is of that form.
bool is_device_id(std::string_view text) {
  return text.size() == 9 && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// "123456789" -> "office" is of the old form, "office" -> "123456789" is not.
bool old_alias_entry(const std::string& key, const std::string& value) {
  return is_device_id(key) && !is_device_id(value);
}

}  // namespace

TrustMap TrustStore::read_aliases() {
  auto file = read_trust_file(aliases_path_);
  if (std::none_of(file.entries.begin(), file.entries.end(),
                   [](const auto& e) { return old_alias_entry(e.first, e.second); }))
    return std::move(file.entries);
  std::lock_guard lock(file_mutex_);
  // Read again under the lock, since another thread may have changed the file after the first
  // look.
  file = read_trust_file(aliases_path_);
  TrustMap turned;
  // Alias -> id members are the newer pins and win over the old form.
  for (const auto& [key, value] : file.entries)
    if (!old_alias_entry(key, value)) turned[key] = value;
  // emplace does not overwrite, so an alias pinned in the new form keeps its id. Of two old
  // entries with one alias the first in key order stays: "111111111" before "222222222".
  for (const auto& [key, value] : file.entries)
    if (old_alias_entry(key, value)) turned.emplace(value, key);
  if (turned == file.entries) return turned;
  nlohmann::json object(turned);
  // A failed rewrite is only logged: the caller still gets the turned map, and a later call tries
  // again.
  if (auto written = tqv_core::fs::write_json_atomic(aliases_path_, object, tqv_core::fs::Access::Owner); !written) {
    TQV_WARN(kTarget, "plik aliasow {}: przepisanie na alias -> id: {}", aliases_path_.string(), written.error());
  } else {
    TQV_INFO(kTarget, "plik aliasow {} przepisany na alias -> id", aliases_path_.string());
  }
  return turned;
}

std::expected<void, std::string> TrustStore::pin_alias(std::string_view alias, std::string_view id) {
  (void)read_aliases();
  // read_aliases has returned, so file_mutex_ is free when put_entry locks it. The entry is
  // replaced even when the alias was pinned to another id.
  return put_entry(aliases_path_, alias, id);
}

HostVerifyResult TrustStore::verify_host(std::string_view host, std::string_view session,
                                         std::string_view answer_sdp, const nlohmann::json* proof,
                                         const std::optional<std::string>& presented) {
  auto pinned = lookup(host_keys_path_, host);
  auto verified = tqv_crypto::identity::verify_dtls_binding(pinned, presented, session, "host", answer_sdp, proof);
  if (!verified) {
    switch (verified.error()) {
      case BindingFailure::NoKey: return HostVerifyResult::legacy();
      case BindingFailure::KeyChanged: return HostVerifyResult::key_changed(presented.value_or(""));
      case BindingFailure::Missing:
      case BindingFailure::BadSignature:
      case BindingFailure::NoFingerprint: return HostVerifyResult::bad_signature();
    }
  }
  if (pinned) return HostVerifyResult::ok(false);
  // On first contact the key that passed the check becomes the pin. A failed write is only logged;
  // the next check then finds no new pin and answers first again.
  if (auto put = put_entry(host_keys_path_, host, *verified); !put) {
    TQV_WARN(kTarget, "zapis klucza hosta {}: {}", host, put.error());
  }
  return HostVerifyResult::ok(true);
}

std::string TrustStore::alias_check(std::string_view alias, std::string_view id) {
  auto aliases = read_aliases();
  // A different id answers "changed" and leaves the pin alone; moving an alias takes pin_alias.
  if (auto it = aliases.find(std::string(alias)); it != aliases.end()) return it->second == id ? "same" : "changed";
  (void)put_entry(aliases_path_, alias, id);
  return "first";
}

std::vector<std::string> TrustStore::alias_lookup(std::string_view target) {
  // Both ways: an alias gives its device id, a device id every alias pinned
  // to it, so that a window opened by either is found by the other.
  auto aliases = read_aliases();
  if (auto it = aliases.find(std::string(target)); it != aliases.end()) return {it->second};
  std::vector<std::string> found;
  for (const auto& [alias, id] : aliases)
    if (id == target) found.push_back(alias);
  return found;
}

std::expected<nlohmann::json, std::string> TrustStore::pake_start(std::string_view session, std::string_view password,
                                                                  const nlohmann::json& challenge,
                                                                  std::string_view fp_offer,
                                                                  std::string_view fp_answer) {
  auto r = tqv_crypto::pake::pake_viewer_respond(password, challenge, session, fp_offer, fp_answer);
  if (!r) return std::unexpected(r.error());
  {
    std::lock_guard lock(pending_mutex_);
    // A second start for the same session reuses the slot and so replaces the earlier exchange.
    auto& slot = pending_[std::string(session)];
    slot.key = r->key;
    slot.session = r->session;
  }
  sodium_memzero(r->key.data(), r->key.size());
  return std::move(r->answer);
}

bool TrustStore::pake_confirm(std::string_view session, std::string_view confirmation) {
  std::optional<PendingPake> pending;
  {
    std::lock_guard lock(pending_mutex_);
    auto it = pending_.find(session);
    if (it == pending_.end()) return false;
    pending.emplace();
    pending->key = it->second.key;
    pending->session = it->second.session;
    // Erased before the check, so each start allows one confirmation; after a wrong one a new
    // pake_start is needed. The check runs on the copy, outside the lock.
    pending_.erase(it);
  }
  return tqv_crypto::pake::pake_check_confirm(pending->key, "host", pending->session, confirmation);
}

const tqv_crypto::identity::IdentityKey& TrustStore::installation_key() {
  // Concurrent first callers wait for one load and all get the same key. If loading fails, a fresh
  // key is made that is not saved here, so it lasts only as long as this store.
  std::call_once(key_once_, [this] {
    auto loaded = tqv_crypto::identity::load_or_create_identity(data_dir_);
    if (loaded) {
      key_.emplace(std::move(*loaded));
      return;
    }
    TQV_WARN(kTarget, "klucz instalacji: {} - tymczasowy", loaded.error());
    key_.emplace(tqv_crypto::identity::generate_identity_key());
    key_error_text_ = loaded.error();
    // The text is complete before its address is published. This release pairs with the acquire in
    // installation_key_error, which can then read the string without a lock; the text is not
    // written again, as the callback runs once.
    key_error_.store(&key_error_text_, std::memory_order_release);
  });
  return *key_;
}

std::optional<std::string> TrustStore::installation_key_error() const {
  if (const std::string* error = key_error_.load(std::memory_order_acquire)) return *error;
  return std::nullopt;
}

}  // namespace farlin_remote_lib::trust
