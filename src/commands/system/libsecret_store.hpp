// Secrets in the desktop's Secret Service (gnome-keyring, KWallet) through
// libsecret: one item per entry, found by the attributes "service" and
// "account". Without a Secret Service every call fails with libsecret's own
// text; nothing falls back to a file.
//
// A Secret Service may take calls and never answer (D-Bus gives up only
// after 25 s a call, and opening the service takes two). Every call here
// gives up after the store's limit with "magazyn haseł nie odpowiada", and
// close() ends the calls still waiting at once, so that the program can end.
#pragma once

#include <chrono>
#include <mutex>
#include <set>

#include "commands/services.hpp"

typedef struct _GCancellable GCancellable;

namespace farlin_remote_lib::commands {

inline constexpr std::chrono::milliseconds kKeyringLimit{10'000};

class LibsecretStore final : public CredentialStore {
 public:
  explicit LibsecretStore(std::chrono::milliseconds limit = kKeyringLimit);
  ~LibsecretStore() override;
  LibsecretStore(const LibsecretStore&) = delete;
  LibsecretStore& operator=(const LibsecretStore&) = delete;

  std::expected<std::optional<std::string>, std::string> get(const SecretEntry& entry) override;
  std::expected<void, std::string> set(const SecretEntry& entry, std::string_view secret) override;
  std::expected<void, std::string> remove(const SecretEntry& entry) override;
  void close() override;

  // A call's cancellable while it runs; false once the store is closed.
  bool enter(GCancellable* call);
  void leave(GCancellable* call);
  std::chrono::milliseconds limit() const { return limit_; }

 private:
  const std::chrono::milliseconds limit_;
  std::mutex mutex_;
  bool closed_ = false;
  std::set<GCancellable*> running_;
};

}  // namespace farlin_remote_lib::commands
