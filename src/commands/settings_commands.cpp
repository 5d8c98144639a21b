// The commands of the main window's settings, status and system links, and
// the secrets every page keeps in the credential store. A command that
// changes the settings writes the files first and changes the state only
// once they are written: a page never hears "saved" for what the next start
// would forget.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include <boost/asio/post.hpp>
#include <fmt/format.h>
#include <sodium.h>

#include "app/host_start.hpp"
#include "app/shell_text.hpp"
#include "app/ui_event.hpp"
#include "auth/unattended_auth.hpp"
#include "autostart/autostart.hpp"
#include "commands/bodies.hpp"
#include "config/server_hosts.hpp"
#include "hooks/test_hooks.hpp"
#include "identity/text_util.hpp"
#include "log/log.hpp"
#include "logfile/log_init.hpp"
#include "records/json_write.hpp"

namespace farlin_remote_lib::commands {
namespace {

constexpr std::string_view kTarget = "app";
constexpr std::size_t kMinPasswordChars = 8;
constexpr std::size_t kMaxNameChars = 64;

using config::Config;
using tqv_core::host::HostCommand;

// Writes `next` and, only once it is written, makes it the state's settings.
// The lock is held across the write, so two saves never interleave.
template <typename Change>
std::expected<void, std::string> save_then_apply(AppState& st, Change&& change) {
  return st.config.with([&](Config& current) -> std::expected<void, std::string> {
    // The change is made on a copy, so a failed write returns with `current` untouched and the
    // caller passes the error on to the page.
    Config next = current;
    change(next);
    if (auto saved = next.save(st.data_dir); !saved) return saved;
    current = std::move(next);
    return {};
  });
}

void wipe(std::string& s) {
  // sodium_memzero is not optimised away as a plain memset could be. It must come before clear(),
  // which sets the length to 0 but leaves the old bytes in the buffer.
  if (!s.empty()) sodium_memzero(s.data(), s.size());
  s.clear();
}

std::string json_string(std::string_view text) {
  std::string out;
  tqv_core::records::write_json_string(out, text);
  return out;
}

std::filesystem::path logs_folder() {
  // TQV_DATA_DIR wins and gets "logs" added; the logger's own folder is used as it is. The last
  // resort is relative, which is why open_logs_cmd makes the result absolute.
  if (const char* dir = std::getenv("TQV_DATA_DIR")) return std::filesystem::path(dir) / "logs";
  if (auto dir = tqv_core::logfile::log_dir()) return *dir;
  return "logs";
}

}  // namespace

std::string tool_path(std::string_view name) {
  for (const char* dir : {"/usr/local/bin", "/usr/bin", "/bin"}) {
    std::string path = fmt::format("{}/{}", dir, name);
    if (::access(path.c_str(), X_OK) == 0) return path;
  }
  // Nothing was found, so this path is unchecked: a missing tool shows up only at launch. It is
  // still absolute, as the launcher requires.
  return fmt::format("/usr/bin/{}", name);
}

std::optional<std::string> page_address(std::string_view page, std::string_view lang) {
  // Only the three listed languages get a path prefix and any other text gives none, so `lang`
  // never reaches the address unchecked. For the trust page "de" gives the path /de/trust/, while
  // "fr" gives /trust/.
  const std::string prefix = (lang == "pl" || lang == "uk" || lang == "de") ? fmt::format("{}/", lang) : "";
  const std::string_view host = config::kServerHost;
  if (page == "trust") return fmt::format("https://{}/{}trust/", host, prefix);
  if (page == "status") return fmt::format("https://{}/status/", host);
  if (page == "privacy") return fmt::format("https://{}/{}privacy/", host, prefix);
  if (page == "support") return fmt::format("mailto:support@{}?subject=Tovana%20{}", host, shell::kAppVersion);
  return std::nullopt;
}

std::string file_uri(const std::string& path) {
  std::string out = "file://";
  // The bytes are taken as unsigned so that those above 127 format as two hex digits. A space
  // becomes %20 and the two UTF-8 bytes of "ł" become %C5%82; "/" is kept, since it separates the
  // parts of the path.
  for (unsigned char c : path) {
    const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '.' || c == '_' || c == '~' || c == '/';
    if (keep) {
      out.push_back(static_cast<char>(c));
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

Outcome get_config_cmd(AppState& st) { return Answer::json(config_view_json(config_view(st))); }

// Checks the whole patch before touching anything, then saves, swaps the state and informs the
// host under the settings lock, and restarts the host last. A refused name or address therefore
// leaves the other fields of the same patch unapplied too.
Outcome set_config_cmd(App& app, Services& env, AppState& st, ConfigPatch patch) {
  using tqv_crypto::identity::trim_unicode_space;
  std::optional<std::string> name;
  if (patch.name) {
    name = std::string(trim_unicode_space(*patch.name));
    // Counted after trimming: a name of spaces alone has length 0 and is refused, while 64
    // characters with spaces around them pass.
    const std::size_t n = char_count(*name);
    if (n < 1 || n > kMaxNameChars) return fail("err.name_length");
  }
  std::optional<std::string> url;
  if (patch.signal_url) {
    url = std::string(trim_unicode_space(*patch.signal_url));
    if (!url->starts_with("wss://") && !url->starts_with("ws://")) return fail("err.server_url");
  }

  bool restart = false;
  auto applied = st.config.with([&](Config& current) -> std::expected<void, std::string> {
    Config next = current;
    if (name) next.name = *name;
    if (url) next.signal_url = *url;
    if (patch.force_relay) next.force_relay = *patch.force_relay;
    if (patch.allow_own_devices) next.allow_own_devices = *patch.allow_own_devices;
    if (patch.allow_own_device_files) next.allow_own_device_files = *patch.allow_own_device_files;
    if (auto saved = next.save(st.data_dir); !saved) return saved;
    // Compares values rather than the presence of a field, so sending the current name again
    // restarts nothing. It has to run before `next` is moved into `current`, while the old values
    // can still be read.
    restart = next.name != current.name || next.signal_url != current.signal_url ||
              next.force_relay != current.force_relay;
    current = std::move(next);
    // The own-device switches reach the running host at once; the host lock
    // is taken inside the settings lock, always in this order.
    if (patch.allow_own_devices) {
      TQV_INFO(kTarget, "dostęp z moich urządzeń bez hasła: {}", *patch.allow_own_devices ? "true" : "false");
      // Posted whenever the patch carries the switch, even with its old value. With no host there
      // is nobody to tell, and only the saved settings change.
      st.host.with([&](const auto& host) {
        if (host) host->post(HostCommand::SetOwnDevices{*patch.allow_own_devices});
      });
    }
    if (patch.allow_own_device_files) {
      TQV_INFO(kTarget, "kopiowanie plików przez moje urządzenia bez pytania: {}",
               *patch.allow_own_device_files ? "true" : "false");
      st.host.with([&](const auto& host) {
        if (host) host->post(HostCommand::SetOwnDeviceFiles{*patch.allow_own_device_files});
      });
    }
    return {};
  });
  if (!applied) return fail(applied.error());
  // Reached after the settings lock is released and only when the save succeeded. The own-device
  // switches do not set `restart`, because they were posted to the host above.
  if (restart) {
    if (env.restart_host) {
      env.restart_host(app);
    } else {
      start_host(app);
    }
  }
  return Answer::json(config_view_json(config_view(st)));
}

// No password and an empty one both leave `hash` as none, which removes the stored hash and the
// host's. Any other password needs at least 8 characters: 7 are refused and the old hash stays in
// force.
Outcome set_password_cmd(Services& env, AppState& st, std::optional<std::string> password) {
  std::optional<std::string> hash;
  if (password && !password->empty()) {
    if (char_count(*password) < kMinPasswordChars) {
      wipe(*password);
      return fail("err.password_short");
    }
    hash = env.hash_password ? env.hash_password(*password) : tqv_core::auth::hash_unattended_password(*password);
    // Wiped before the hash is checked, so the plain text is cleared whether or not hashing
    // worked.
    wipe(*password);
    // An empty hash in its place would switch unattended access off while
    // the page reports the new password as set.
    if (!hash) {
      TQV_WARN(kTarget, "hasło dostępu: nie udało się utworzyć skrótu, hasło bez zmian");
      return fail("err.unknown");
    }
  }
  auto saved = save_then_apply(st, [&](Config& c) { c.unattended_password_hash = hash; });
  if (!saved) return fail(saved.error());
  // The host gets the hash only after it is on disk. The settings lock is already released here,
  // so this does not go against the order of settings lock first, host lock second.
  st.host.with([&](const auto& host) {
    if (host) host->set_password_hash(hash);
  });
  return Answer::null();
}

Outcome set_autostart_cmd(App& app, AppState& st, bool enabled) {
  auto saved = save_then_apply(st, [&](Config& c) { c.autostart = enabled; });
  if (!saved) return fail(saved.error());
  if (app.autostart) {
    app.autostart(enabled);
  } else {
    // systemctl may take a while: never on the GUI thread.
    boost::asio::post(app.runtime.blocking_pool(), [enabled] { sync_autostart(enabled); });
  }
  return Answer::null();
}

Outcome get_status_cmd(AppState& st) { return Answer::json(signal_status_json(st.status.copy())); }

// Answers with the struct's defaults, both permissions true, without asking the system.
Outcome os_permissions_cmd() { return Answer::json(os_permissions_json(OsPermissions{})); }

Outcome open_os_settings_cmd(std::string kind) {
  if (kind == "screen_recording" || kind == "accessibility") return Answer::null();
  return fail("nieznane uprawnienie");
}

Outcome open_page_cmd(Services& env, std::string page, std::string lang) {
  // The page only picks a row; the program and the address come from here.
  auto address = page_address(page, lang);
  // An unknown page stops here, before any program is started.
  if (!address) return fail("nieznana strona");
  if (!env.launcher) return fail("err.unknown");
  // The address travels as one argument of its own, so no shell gets to interpret it.
  auto launched = env.launcher->launch({tool_path("xdg-open"), *address});
  if (!launched) return fail(launched.error());
  return Answer::null();
}

Outcome open_logs_cmd(Services& env) {
  std::filesystem::path folder = logs_folder();
  std::error_code ec;
  // The folder may not exist before the first log is written, so it is created before it is shown.
  // The path is then made absolute because a file URI cannot carry a relative one.
  std::filesystem::create_directories(folder, ec);
  folder = std::filesystem::absolute(folder, ec);
  if (env.file_manager && env.file_manager->available()) {
    auto shown = env.file_manager->show_folders({file_uri(folder.string())});
    // Once the file manager has been found, its failure is the answer; xdg-open is tried only when
    // it is not available.
    if (!shown) return fail(shown.error());
    return Answer::null();
  }
  if (!env.launcher) return fail("err.unknown");
  auto launched = env.launcher->launch({tool_path("xdg-open"), folder.string()});
  if (!launched) return fail(launched.error());
  return Answer::null();
}

Outcome demo_retry_cmd() { return Answer::json(hooks::demo_retry() ? "true" : "false"); }

namespace {

// The page goes on without the secret; the log says why.
Outcome keyring_failed(std::string_view command, std::string_view name, const std::string& error) {
  TQV_WARN(kTarget, "{} {}: {}", command, name, error);
  return fail(error);
}

}  // namespace

Outcome secret_get_cmd(Services& env, std::string name) {
  auto entry = secret_entry(name);
  if (!entry) return fail(entry.error());
  if (!env.secrets) return fail("err.unknown");
  auto secret = env.secrets->get(*entry);
  if (!secret) return keyring_failed("secret_get", name, secret.error());
  // Two levels of "nothing": an error from the store fails the command, while a working store
  // without such an entry answers null, so the page can tell them apart.
  if (!*secret) return Answer::null();
  // The JSON text has to be built before the wipe, which empties the string it is made from.
  Answer answer = Answer::json(json_string(**secret));
  wipe(**secret);
  return answer;
}

Outcome secret_set_cmd(Services& env, std::string name, std::string value) {
  auto entry = secret_entry(name);
  if (!entry) {
    wipe(value);
    return fail(entry.error());
  }
  if (!env.secrets) return fail("err.unknown");
  auto stored = env.secrets->set(*entry, value);
  // Wiped before the result is looked at, so a store that fails leaves no plain text in `value`
  // either.
  wipe(value);
  if (!stored) return keyring_failed("secret_set", name, stored.error());
  return Answer::null();
}

Outcome secret_del_cmd(Services& env, std::string name) {
  auto entry = secret_entry(name);
  if (!entry) return fail(entry.error());
  if (!env.secrets) return fail("err.unknown");
  // By the store's contract a missing entry counts as deleted, so deleting the same name twice
  // answers null both times.
  auto removed = env.secrets->remove(*entry);
  if (!removed) return keyring_failed("secret_del", name, removed.error());
  return Answer::null();
}

}  // namespace farlin_remote_lib::commands
