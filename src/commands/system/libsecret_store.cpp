#include "commands/system/libsecret_store.hpp"

#include <libsecret/secret.h>

#include <memory>

#include <fmt/format.h>

namespace farlin_remote_lib::commands {
namespace {

const SecretSchema* schema() {
  static const SecretSchema s = {
      "app.farlin.remote.Secret",
      SECRET_SCHEMA_NONE,
      {
          {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
      },
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &s;
}

struct ErrorFree {
  void operator()(GError* e) const { g_error_free(e); }
};
using ErrorPtr = std::unique_ptr<GError, ErrorFree>;

// A secret returned by libsecret lives in non-pageable memory; it is
// released (and wiped) with its own function.
struct PasswordFree {
  void operator()(gchar* p) const { secret_password_free(p); }
};
using PasswordPtr = std::unique_ptr<gchar, PasswordFree>;

std::string error_text(const GError* e) {
  return e && e->message ? std::string(e->message) : std::string("magazyn haseł: nieznany błąd");
}

}  // namespace

std::expected<std::optional<std::string>, std::string> LibsecretStore::get(const SecretEntry& entry) {
  GError* raw = nullptr;
  PasswordPtr found(secret_password_lookup_sync(schema(), nullptr, &raw, "service", entry.service.c_str(), "account",
                                                entry.account.c_str(), nullptr));
  ErrorPtr error(raw);
  if (error) return std::unexpected(error_text(error.get()));
  if (!found) return std::nullopt;
  return std::optional<std::string>(std::string(found.get()));
}

std::expected<void, std::string> LibsecretStore::set(const SecretEntry& entry, std::string_view secret) {
  // libsecret takes a NUL-terminated text; a page's string may hold U+0000.
  if (secret.find('\0') != std::string_view::npos) return std::unexpected(std::string("magazyn haseł: znak NUL w haśle"));
  const std::string label = fmt::format("Farlin Remote: {}", entry.account);
  std::string value(secret);
  GError* raw = nullptr;
  const gboolean ok = secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), value.c_str(),
                                                 nullptr, &raw, "service", entry.service.c_str(), "account",
                                                 entry.account.c_str(), nullptr);
  secret_password_wipe(value.data());
  ErrorPtr error(raw);
  if (!ok || error) return std::unexpected(error_text(error.get()));
  return {};
}

std::expected<void, std::string> LibsecretStore::remove(const SecretEntry& entry) {
  GError* raw = nullptr;
  // False without an error: there was nothing to delete.
  secret_password_clear_sync(schema(), nullptr, &raw, "service", entry.service.c_str(), "account",
                             entry.account.c_str(), nullptr);
  ErrorPtr error(raw);
  if (error) return std::unexpected(error_text(error.get()));
  return {};
}

}  // namespace farlin_remote_lib::commands
