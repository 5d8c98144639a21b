// The test host of tests/e2e-update: the host core with real session tasks
// on a fake platform, under the application's own state, host start,
// event bridge and updater (built as 0.1.12, and as
// tqv_update_test_host_next as 0.1.13). What the setup step does for
// updates runs at start: the restart record, the start line, last_version,
// the host and the update loop.
// Options (the device key is fixed): --signal URL --device-id ID
//   --endpoint URL [--endpoint URL] --key-setting TEXT [--ca F]
//   [--fail-install TEXT] (every installation fails with TEXT)
//   [--refuse-close-range] (close_range answers EINVAL, as before Linux 5.11,
//   for this process and what it executes)
//   [--refuse-hard-links] (link and linkat answer EPERM, as on vfat, exFAT or
//   CIFS without unix extensions, for this process and what it executes)
// The data folder is TQV_DATA_DIR.
// stdout, one JSON object a line:
//   {"t":"started","version":V,"pid":N,"exe":PATH,"argv":[…],"inherited_fds":[…]}
//   {"t":"page-event","event":NAME,"payload":{…}}   (host events among them)
//   {"t":"answer","cmd":NAME,"ok":BOOL,"body":TEXT}
// stdin: {"t":NAME,…} with NAME accept (session), update_check_now,
// about_info, release_notes, set_update_notice (text), open_window (label),
// quit (as does the end of stdin). It accepts no one by itself.
#include <dirent.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "app/app.hpp"
#include "app/host_start.hpp"
#include "app/shell_text.hpp"
#include "app/updater_app.hpp"
#include "fs/atomic_write.hpp"
#include "logfile/log_init.hpp"
#include "platform/fake/fake_platform.hpp"
#include "session/task/session_starter_impl.hpp"
#include "support/json_lines.hpp"
#include "support/refuse_close_range.hpp"
#include "support/refuse_syscalls.hpp"
#include "updater/cells.hpp"
#include "updater/cycle.hpp"
#include "updater/failed_restart.hpp"
#include "updater/installer.hpp"
#include "updater/update_commands.hpp"
#include "updater/update_log.hpp"

extern char** environ;

namespace {

using nlohmann::json;
using namespace farlin_remote_lib;
namespace async = tqv_core::async;
namespace upd = farlin_remote_lib::updater;

void out(const json& j) { tqv_test::lines::emit(j); }

// Descriptors above 2 that are open as main begins (the listing's own
// descriptor left out).
std::vector<int> inherited_fds() {
  std::vector<int> fds;
  DIR* d = ::opendir("/proc/self/fd");
  if (!d) return fds;
  const int own = ::dirfd(d);
  while (auto* e = ::readdir(d)) {
    int fd = std::atoi(e->d_name);
    if (e->d_name[0] >= '0' && e->d_name[0] <= '9' && fd > 2 && fd != own) fds.push_back(fd);
  }
  ::closedir(d);
  return fds;
}

// The windows the shell would have: a list of labels.
class LineShell final : public Shell {
 public:
  bool post(std::function<void()> job) override {
    std::lock_guard lock(m_);
    job();
    return true;
  }
  void open_accept_window(const std::string& session, bool) override { add("accept-" + session); }
  std::expected<void, std::string> open_viewer_window(const shell::ViewerRequest& r) override {
    add(sanitize_label("viewer", r.target));
    return {};
  }
  void emit_all(const std::string& name, const std::string& payload) override {
    json p = json::parse(payload, nullptr, false);
    out({{"t", "page-event"}, {"event", name}, {"payload", p}});
  }
  void set_main_title(const std::string&) override {}
  void hide_main() override {}
  std::vector<std::string> window_labels() override {
    std::lock_guard lock(labels_m_);
    return labels_;
  }
  void close_window(const std::string& label) override {
    std::lock_guard lock(labels_m_);
    std::erase(labels_, label);
  }
  void add(const std::string& label) {
    std::lock_guard lock(labels_m_);
    if (std::find(labels_.begin(), labels_.end(), label) == labels_.end()) labels_.push_back(label);
  }

 private:
  std::recursive_mutex m_;
  std::mutex labels_m_;
  std::vector<std::string> labels_{"main"};
};

// The real checks, and an installation that always fails with the text.
class FailingInstall final : public upd::InstallStep {
 public:
  explicit FailingInstall(std::string text) : text_(std::move(text)) {}
  std::expected<void, std::string> check_target() override { return real_.check_target(); }
  std::expected<void, std::string> check_package(const upd::Release& r, const upd::VerifiedPackage& p) override {
    return real_.check_package(r, p);
  }
  std::expected<void, std::string> install(const upd::Release&, const upd::VerifiedPackage&,
                                           upd::CommitGate&) override {
    return std::unexpected(text_);
  }

 private:
  std::string text_;
  ProgramInstallStep real_;
};

std::string read_text(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void answer(const std::string& cmd, bool ok, const std::string& body) {
  out({{"t", "answer"}, {"cmd", cmd}, {"ok", ok}, {"body", body}});
}

std::string about_text(const upd::AboutInfo& f) {
  // The command's key order: version, built, target, os, signed_by.
  nlohmann::ordered_json j;
  j["version"] = f.version;
  j["built"] = f.built;
  j["target"] = f.target;
  j["os"] = f.os;
  j["signed_by"] = f.signed_by ? nlohmann::ordered_json(*f.signed_by) : nlohmann::ordered_json(nullptr);
  return j.dump();
}

}  // namespace

int main(int argc, char** argv) {
  const auto fds = inherited_fds();
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if ((arg == "--refuse-close-range" && !tqv_test::refuse_close_range()) ||
        (arg == "--refuse-hard-links" && !tqv_test::refuse_syscalls({{__NR_link, EPERM}, {__NR_linkat, EPERM}}))) {
      std::fprintf(stderr, "seccomp filter refused\n");
      return 2;
    }
  }
  upd::record_program_image(argc, argv, environ);
  {
    auto image = upd::program_image();
    out({{"t", "started"}, {"version", TQV_TEST_HOST_VERSION}, {"pid", ::getpid()}, {"exe", image->exe.string()},
         {"argv", image->argv}, {"inherited_fds", fds}});
  }

  std::string signal_url, device_id, key_setting, ca, fail_install;
  bool refuse_close_range = false, refuse_hard_links = false;  // applied above, before anything else
  std::vector<std::string> endpoints;
  tqv_test::lines::Options opts("tqv_update_test_host");
  opts.text("--signal", "URL", signal_url)
      .text("--device-id", "ID", device_id)
      .texts("--endpoint", "URL", endpoints)
      .text("--key-setting", "TEXT", key_setting)
      .text("--ca", "F", ca)
      .text("--fail-install", "TEXT", fail_install)
      .flag("--refuse-close-range", refuse_close_range)
      .flag("--refuse-hard-links", refuse_hard_links);
  opts.parse_or_exit(argc, argv);
  tqv_test::lines::log_to_stderr(std::getenv("TQV_E2E_DEBUG") ? tqv_core::log::LevelFilter::Debug
                                                              : tqv_core::log::LevelFilter::Warn);
  const char* data = std::getenv("TQV_DATA_DIR");
  if (!data || !*data) {
    std::fprintf(stderr, "TQV_DATA_DIR is required\n");
    return 2;
  }
  const std::filesystem::path dir = data;

  async::Runtime runtime;
  auto fake = std::make_shared<tqv_core::platform::FakePlatform>();
  fake->set_screens({{0, 640, 360, "Test"}});
  fake->set_auto_frames(true);
  tqv_core::media::PumpDeps pump_deps;
  pump_deps.hw_allowed = false;
  auto starter = tqv_core::session::make_session_starter(runtime, pump_deps);

  LineShell shell;
  App app{runtime, shell};
  app.args = std::vector<std::string>(argv, argv + argc);
  app.host.signal_override = signal_url;
  app.host.spawn = [&](tqv_core::host::HostConfig config, async::QueueSender<tqv_core::host::HostEvent> events) {
    tqv_core::host::HostDeps deps;
    deps.executor = runtime.executor();
    deps.platform = fake;
    deps.sessions = starter;
    deps.stun_url = "";
    return tqv_core::host::spawn_host(std::move(config), std::move(events), std::move(deps));
  };

  auto config = config::Config::load(dir);
  config.device_id = device_id;
  config.device_key = "update-test-device-key";
  config.name = "Update test host";
  app.state = std::make_shared<AppState>(dir, std::move(config));

  upd::UpdaterSettings settings;
  settings.endpoints = endpoints;
  settings.public_key = key_setting;
  if (!ca.empty()) settings.extra_ca = ca;
  auto updates = std::make_shared<UpdaterApp>(app, std::move(settings));
  updates->set_version(TQV_TEST_HOST_VERSION);
  std::optional<FailingInstall> failing;
  if (!fail_install.empty()) {
    failing.emplace(fail_install);
    updates->set_install_step(&*failing);
  }
  app.updates = updates;

  start_host(app);
  const auto last_version = dir / "last_version";
  upd::log_update(*updates, shell::start_line(TQV_TEST_HOST_VERSION, false, read_text(last_version)));
  (void)tqv_core::fs::write_atomic(last_version, TQV_TEST_HOST_VERSION);
  upd::started(dir);
  app.update_loop.emplace(app.updates);

  std::atomic<bool> quit{false};
  tqv_test::lines::StdinReader input(
      [&](json msg) {
        const std::string t = msg.value("t", "");
        if (t == "accept") {
          tqv_core::records::Perm perm;
          perm.input = perm.clipboard = true;
          const std::string session = msg.value("session", "");
          app.state->host.with([&](auto& h) {
            if (h) h->accept(session, perm);
          });
        } else if (t == "update_check_now") {
          auto task = [](upd::App a) -> boost::asio::awaitable<void> {
            auto cycle = upd::update_check_now(a);
            co_await std::move(cycle);
            answer("update_check_now", true, "null");
          };
          async::spawn(runtime.executor(), task(app.updates), "check-now");
        } else if (t == "about_info") {
          auto task = [](upd::App a) -> boost::asio::awaitable<void> {
            auto asking = upd::about_info(*a);
            auto facts = co_await std::move(asking);
            answer("about_info", true, about_text(facts));
          };
          async::spawn(runtime.executor(), task(app.updates), "about");
        } else if (t == "release_notes") {
          auto task = [](upd::App a) -> boost::asio::awaitable<void> {
            auto fetching = upd::release_notes(*a);
            auto notes = co_await std::move(fetching);
            if (!notes) co_return answer("release_notes", false, json(notes.error()).dump());
            nlohmann::ordered_json j;
            j["version"] = notes->version;
            j["notes"] = notes->notes;
            answer("release_notes", true, j.dump());
          };
          async::spawn(runtime.executor(), task(app.updates), "notes");
        } else if (t == "set_update_notice") {
          upd::store_update_notice(msg.value("text", ""));
          answer("set_update_notice", true, "null");
        } else if (t == "open_window") {
          shell.add(msg.value("label", ""));
        } else if (t == "quit") {
          quit = true;
        }
      },
      [&quit] { quit = true; });
  while (!quit) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  app.update_loop.reset();
  stop_host(app, std::chrono::seconds(3));
  starter->wait_ended(std::chrono::seconds(3));
  runtime.shutdown();
  return 0;
}
