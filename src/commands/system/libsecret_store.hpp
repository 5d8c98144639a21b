// Secrets in the desktop's Secret Service (gnome-keyring, KWallet) through
// libsecret: one item per entry, found by the attributes "service" and
// "account". Without a Secret Service every call fails with libsecret's own
// text; nothing falls back to a file.
#pragma once

#include "commands/services.hpp"

namespace farlin_remote_lib::commands {

class LibsecretStore final : public CredentialStore {
 public:
  std::expected<std::optional<std::string>, std::string> get(const SecretEntry& entry) override;
  std::expected<void, std::string> set(const SecretEntry& entry, std::string_view secret) override;
  std::expected<void, std::string> remove(const SecretEntry& entry) override;
};

}  // namespace farlin_remote_lib::commands
