// What the viewer side has learned about hosts: the key pinned for each host
// id on first contact and the device id pinned for each alias; the viewer's
// half of pending password exchanges; and the installation key with which
// the viewer signs its own offers.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "identity/identity_key.hpp"
#include "trust/host_verify.hpp"

namespace farlin_remote_lib::trust {

struct PendingPake {
  std::array<uint8_t, 32> key{};
  std::string session;
  ~PendingPake();
};

class TrustStore {
 public:
  // data_dir: where identity.key lies. identity_file: the path of
  // identity.json (the shell's identity_path of data_dir); the trust files
  // lie beside it. No file is touched here.
  TrustStore(std::filesystem::path data_dir, const std::filesystem::path& identity_file);
  // The same with identity.json where the settings keep it (identity_path).
  explicit TrustStore(std::filesystem::path data_dir);
  TrustStore(const TrustStore&) = delete;
  TrustStore& operator=(const TrustStore&) = delete;

  const std::filesystem::path& host_keys_path() const { return host_keys_path_; }
  const std::filesystem::path& aliases_path() const { return aliases_path_; }

  // Sets one member of a trust file (read, change, write under the file lock).
  std::expected<void, std::string> put_entry(const std::filesystem::path& path, std::string_view key,
                                             std::string_view value);

  // Pins alias -> device id, replacing an earlier id of the alias.
  std::expected<void, std::string> pin_alias(std::string_view alias, std::string_view id);

  HostVerifyResult verify_host(std::string_view host, std::string_view session, std::string_view answer_sdp,
                               const nlohmann::json* proof, const std::optional<std::string>& presented);

  // Whether the alias still names the device it was pinned to: "first"
  // (and pinned now), "same" or "changed".
  std::string alias_check(std::string_view alias, std::string_view id);
  // A pinned alias: its device id; otherwise the aliases pinned to the
  // target as a device id (zero or more).
  std::vector<std::string> alias_lookup(std::string_view target);

  // Runs the viewer's half of the exchange (Argon2: call it off the
  // interactive threads) and keeps its key until the host confirms.
  std::expected<nlohmann::json, std::string> pake_start(std::string_view session, std::string_view password,
                                                        const nlohmann::json& challenge, std::string_view fp_offer,
                                                        std::string_view fp_answer);
  // One attempt per exchange: the pending key is dropped either way.
  bool pake_confirm(std::string_view session, std::string_view confirmation);

  const tqv_crypto::identity::IdentityKey& installation_key();
  // Why the key of installation_key() is a temporary one (none while it has
  // not been asked for, or when it was loaded or made and stored).
  std::optional<std::string> installation_key_error() const;

 private:
  // host_aliases.json as alias -> id; a file of the old id -> alias form is
  // turned round and written back the first time it is read.
  std::map<std::string, std::string> read_aliases();

  std::filesystem::path data_dir_;
  std::filesystem::path host_keys_path_;
  std::filesystem::path aliases_path_;
  std::mutex file_mutex_;
  std::mutex pending_mutex_;
  std::map<std::string, PendingPake, std::less<>> pending_;
  std::once_flag key_once_;
  std::optional<tqv_crypto::identity::IdentityKey> key_;
  std::atomic<const std::string*> key_error_{nullptr};
  std::string key_error_text_;
};

}  // namespace farlin_remote_lib::trust
