#include "app/setup.hpp"

#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <boost/asio/post.hpp>

#include "app/host_start.hpp"
#include "app/shell_text.hpp"
#include "app/updater_app.hpp"
#include "async/clock.hpp"
#include "autostart/autostart.hpp"
#include "config/save_error.hpp"
#include "fs/atomic_write.hpp"
#include "fs/known_folders.hpp"
#include "hooks/demo_hooks.hpp"
#include "hooks/test_hooks.hpp"
#include "identity/identity_file.hpp"
#include "log/log.hpp"
#include "logfile/log_init.hpp"
#include "media/select_encoder.hpp"
#include "platform/host_platform.hpp"
#include "updater/cycle.hpp"
#include "updater/failed_restart.hpp"
#include "updater/update_log.hpp"

namespace farlin_remote_lib {

bool has_arg(const std::vector<std::string>& args, std::string_view arg) {
  for (std::size_t i = 1; i < args.size(); ++i)
    if (args[i] == arg) return true;
  return false;
}

std::expected<std::filesystem::path, std::string> data_directory() {
  if (const char* dir = std::getenv("TQV_DATA_DIR")) return std::filesystem::path(dir);
  if (auto dir = tqv_core::fs::app_data_dir()) return *dir;
  return std::unexpected(std::string("brak folderu danych aplikacji (HOME)"));
}

std::optional<std::filesystem::path> log_directory() {
  if (is_test_instance()) {
    auto dir = data_directory();
    if (!dir) return std::nullopt;
    return *dir / "logs";
  }
  return tqv_core::logfile::log_dir();
}

std::optional<std::string> root_without_sandbox(unsigned euid, const std::vector<std::string>& args,
                                                const char* chromium_flags, const char* disable_sandbox) {
  if (euid != 0) return std::nullopt;
  if (disable_sandbox && std::string_view(disable_sandbox) == "1") return std::nullopt;
  if (has_arg(args, "--no-sandbox")) return std::nullopt;
  std::istringstream flags(chromium_flags ? chromium_flags : "");
  for (std::string flag; flags >> flag;)
    if (flag == "--no-sandbox") return std::nullopt;
  return std::string(
      "uruchomiony jako root: silnik stron (Qt WebEngine) nie działa jako root ze swoją piaskownicą; uruchom program "
      "jako zwykły użytkownik albo z przełącznikiem --no-sandbox (QTWEBENGINE_CHROMIUM_FLAGS=--no-sandbox)");
}

namespace {

std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The build's update servers; a test instance of the test program may name
// its own (its server, key and CA), the program users run never reads them.
updater::UpdaterSettings update_settings() {
  auto s = updater::built_in_settings();
  if (auto endpoint = hooks::demo_env("TQV_DEMO_UPDATE_ENDPOINT")) {
    s.endpoints = {*endpoint};
    s.public_key = hooks::demo_env("TQV_DEMO_UPDATE_KEY").value_or("");
    if (auto ca = hooks::demo_env("TQV_DEMO_UPDATE_CA")) s.extra_ca = *ca;
  }
  return s;
}

// While identity.json could not be written (a full disk at a first start),
// the device's ID lives in memory only: it is written again now and then, so
// that once there is room the ID this run showed is the one kept.
boost::asio::awaitable<void> retry_identity_save(tqv_core::async::Clock& clock, std::shared_ptr<AppState> state,
                                                 std::chrono::milliseconds every) {
  const auto file = identity::identity_path(state->data_dir);
  for (;;) {
    co_await tqv_core::async::sleep_for(clock, every);
    if (!config::write_failure(file)) continue;
    if (save_config(*state)) TQV_INFO(kLogTarget, "tożsamość zapisana po wcześniejszym błędzie");
  }
}

std::chrono::milliseconds identity_retry_every() {
  // The test program may ask for a shorter wait (TQV_DEMO_SAVE_RETRY_MS, a
  // number of milliseconds); the program users run never reads it.
  if (auto text = hooks::demo_env("TQV_DEMO_SAVE_RETRY_MS")) {
    std::uint64_t ms = 0;
    auto [end, err] = std::from_chars(text->data(), text->data() + text->size(), ms);
    if (err == std::errc() && end == text->data() + text->size() && ms > 0 && ms < 3'600'000)
      return std::chrono::milliseconds(ms);
  }
  return std::chrono::seconds(30);
}

}  // namespace

std::expected<void, std::string> setup_app(App& app) {
  auto dir = data_directory();
  if (!dir) return std::unexpected(dir.error());
  const bool test = is_test_instance();

  if (auto logs = log_directory()) (void)tqv_core::logfile::log_init(*logs);

  auto restore = app.startup_restore ? app.startup_restore() : tqv_core::platform::make_startup_restore();
  tqv_core::startup::core_init(shell::kAppVersion, *dir, *restore);
  // Linux has no hardware H.264 encoder for the program to use: said once
  // here rather than missed in every session.
  tqv_core::media::log_software_encoding();

  app.state = std::make_shared<AppState>(*dir, config::Config::load(*dir));
  // Loaded now rather than at the first viewer command: a key that is only
  // temporary is in the main window's notices from the start.
  (void)app.state->trust.installation_key();
  {
    auto task = retry_identity_save(app.runtime.clock(), app.state, identity_retry_every());
    tqv_core::async::spawn(app.runtime.executor(), std::move(task), "farlin-identity-retry");
  }
  if (app.host.stun_override) app.state->stun_url.set(*app.host.stun_override);
  app.updates = std::make_shared<UpdaterApp>(app, update_settings());
  start_host(app);

  if (test) app.shell.set_main_title(std::string(shell::kTestTitle));

  const bool background = has_arg(app.args, "--background");
  const auto last_version = *dir / "last_version";
  updater::log_update(*app.updates, shell::start_line(shell::kAppVersion, background, read_text(last_version)));
  (void)tqv_core::fs::write_atomic(last_version, shell::kAppVersion);
  updater::started(*dir);
  app.update_loop.emplace(app.updates, app.update_job);

  if (background) app.shell.hide_main();

  bool autostart = app.state->config.with([](const config::Config& c) { return c.autostart; });
  if (app.autostart) {
    app.autostart(autostart);
  } else {
    // systemctl may take a while: never on the GUI thread.
    boost::asio::post(app.runtime.blocking_pool(), [autostart] { sync_autostart(autostart); });
  }

  if (auto demo = hooks::demo_connect()) {
    Shell* shell = &app.shell;
    ViewerWindows windows{
        [shell](std::function<void()> job) { return shell->post(std::move(job)); },
        [shell](const std::string& target, const std::optional<std::string>& password) {
          return shell->open_viewer_window(shell::ViewerRequest{target, password, std::nullopt, std::nullopt});
        }};
    auto task = demo_connect_task(app.runtime.clock(), std::move(windows), demo->target, demo->password);
    tqv_core::async::spawn(app.runtime.executor(), std::move(task), "farlin-demo-connect");
  }
  return {};
}

}  // namespace farlin_remote_lib
