// The program's entry: checks the display, settles the single instance,
// builds the context on its own thread, runs the setup step and the event
// loop on the main thread, and shuts the host down on the way out.
#include <malloc.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>


#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <string>
#include <vector>

#include <QApplication>
#include <QDir>
#include <QSocketNotifier>
#include <QWebEngineProfile>

#include "app/context.hpp"
#include "app/host_start.hpp"
#include "app/pages/table.hpp"
#include "app/qt/qt_clipboard.hpp"
#include "app/qt/scheme.hpp"
#include "app/qt/single_instance.hpp"
#include "app/qt/windows.hpp"
#include "app/setup.hpp"
#include "async/free_memory.hpp"
#include "commands/commands.hpp"
#include "fs/known_folders.hpp"
#include "log/log.hpp"
#include "logfile/log_init.hpp"
#include "platform/host_platform.hpp"
#include "session/task/session_starter_impl.hpp"
#include "updater/installer.hpp"
#include "updater/quit.hpp"

namespace farlin_remote_lib::qt {
bool x_display_available();
}

namespace {

using namespace farlin_remote_lib;

constexpr int kFailure = 101;

[[noreturn]] void fail(const std::string& why) {
  TQV_ERROR("app", "PANIKA: {}", "nie udało się uruchomić Farlin Remote: " + why);
  std::fprintf(stderr, "nie udało się uruchomić Farlin Remote: %s\n", why.c_str());
  std::fflush(stderr);
  std::_Exit(kFailure);
}

std::terminate_handler previous_terminate = nullptr;

void panic_hook() {
  std::string what = "nieznany błąd";
  if (auto e = std::current_exception()) {
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      what = ex.what();
    } catch (...) {
    }
  }
  TQV_ERROR("app", "PANIKA: {}", what);
  if (previous_terminate) previous_terminate();
  std::abort();
}

// Signals end the loop through a pipe the loop watches.
int signal_pipe[2] = {-1, -1};
void on_signal(int) {
  char c = 1;
  (void)!::write(signal_pipe[1], &c, 1);
}

void append_chromium_flags() {
  // Qt 6.4 has no per-view switch against background throttling; the viewer
  // page must keep its pace when hidden, so the whole browser runs so.
  // The pages' script heap keeps a young generation of 1 MiB a half: a
  // download passes every chunk through the page as a short-lived text, and
  // a larger young generation only lets more of that garbage pile up before
  // it is swept (about 14 MiB more at the peak of a large download). It
  // comes first, so that --js-flags of the caller's own replace it.
  std::string flags = "--js-flags=--max-semi-space-size=1 ";
  if (const char* own = std::getenv("QTWEBENGINE_CHROMIUM_FLAGS")) flags += own;
  flags += " --disable-background-timer-throttling --disable-renderer-backgrounding"
           " --disable-backgrounding-occluded-windows";
  ::setenv("QTWEBENGINE_CHROMIUM_FLAGS", flags.c_str(), 1);
}

// What the program carries: the page table and the window "main". Built on
// a thread with an 8 MiB stack, as deep page tables once needed.
struct Context {
  std::size_t pages = 0;
};

Context build_context_on_big_stack() {
  struct Job {
    Context context;
    std::string error;
  } job;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 8u * 1024 * 1024);
  pthread_t thread;
  auto body = [](void* p) -> void* {
    auto* j = static_cast<Job*>(p);
    try {
      auto table = pages::embedded_pages();
      j->context.pages = table.size();
      if (std::none_of(table.begin(), table.end(), [](const pages::PageEntry& e) { return e.path == "index.html"; }))
        j->error = "brak strony index.html";
      (void)app_context::context();
    } catch (const std::exception& e) {
      j->error = e.what();
    }
    return nullptr;
  };
  if (pthread_create(&thread, &attr, body, &job) != 0) fail("unable to create thread with 8MiB stack");
  pthread_attr_destroy(&attr);
  pthread_join(thread, nullptr);
  if (!job.error.empty()) {
    std::fprintf(stderr, "the generated application context panicked during creation: %s\n", job.error.c_str());
    std::_Exit(kFailure);
  }
  return job.context;
}

// The pages' file transfers pass every megabyte through several fresh
// buffers of a few MiB in this process and in the page's (the channel's text,
// its UTF-16 copy, the decoded bytes). Above glibc's mmap threshold each one
// is mapped, faulted in page by page and unmapped again; kept in the heap they
// are reused, and a transfer costs about a third less. A few tens of MiB may
// stay with a process after a transfer until its heap is trimmed. The page
// processes are started by the web engine and read the settings from their
// environment (a value the user set there stays).
void keep_large_buffers_in_heap() {
  constexpr int mmap_threshold = 8 * 1024 * 1024;
  constexpr int trim_threshold = 64 * 1024 * 1024;
  const auto keep = [](const char* variable, int option, int value) {
    if (std::getenv(variable) != nullptr) return;
    ::mallopt(option, value);
    ::setenv(variable, std::to_string(value).c_str(), 0);
  };
  keep("MALLOC_MMAP_THRESHOLD_", M_MMAP_THRESHOLD, mmap_threshold);
  keep("MALLOC_TRIM_THRESHOLD_", M_TRIM_THRESHOLD, trim_threshold);
}

std::string current_dir() {
  std::error_code ec;
  return std::filesystem::current_path(ec).string();
}

}  // namespace

int main(int argc, char** argv) {
  // Before any thread allocates: a host serving sessions in a row kept
  // another arena's worth of each session's frames and encoders.
  tqv_core::async::bound_heap_arenas();
  // Where this program lies and how it was started, before anything changes
  // either: an installed update is started again from exactly this.
  updater::record_program_image(argc, argv, environ);
  previous_terminate = std::set_terminate(panic_hook);
  keep_large_buffers_in_heap();
  std::vector<std::string> args(argv, argv + argc);
  const bool test_instance = std::getenv("TQV_DATA_DIR") != nullptr;

  // A missing display is our error, not Qt's abort.
  if (const char* qpa = std::getenv("QT_QPA_PLATFORM"); !qpa || !*qpa) ::setenv("QT_QPA_PLATFORM", "xcb", 1);
  if (std::string(std::getenv("QT_QPA_PLATFORM")) == "xcb") {
    if (!farlin_remote_lib::qt::x_display_available()) fail("brak ekranu X11");
  }

  // A second start hands over and ends; a test instance may run many times.
  qt::SingleInstance single;
  if (!test_instance) {
    const auto role = single.claim(qt::instance_dir(), qt::HandOver{args, current_dir()});
    if (role == qt::SingleInstance::Role::Handed) return 0;
    if (role == qt::SingleInstance::Role::Stuck) {
      std::fprintf(stderr, "Farlin Remote już działa, ale nie odpowiada i się nie kończy; nie uruchamiam drugiej kopii\n");
      return 1;
    }
  }

  // As root the web engine would end the program with a line of its own:
  // ours says why and what to do, also in the log.
  if (auto refused = root_without_sandbox(::geteuid(), args, std::getenv("QTWEBENGINE_CHROMIUM_FLAGS"),
                                          std::getenv("QTWEBENGINE_DISABLE_SANDBOX"))) {
    if (auto logs = log_directory()) (void)tqv_core::logfile::log_init(*logs);
    fail(*refused);
  }

  append_chromium_flags();
  qt::register_scheme();
  QApplication qapp(argc, argv);
  QApplication::setApplicationName(QString::fromUtf8(app_context::context().identity.product_name));
  QApplication::setApplicationVersion(QString::fromUtf8(app_context::context().identity.version));
  QGuiApplication::setDesktopFileName(QString::fromUtf8(app_context::context().identity.package_name));
  QApplication::setWindowIcon(qt::window_icon());
  // The program ends when its main window is closed (main_closed below), on
  // a signal or for the update restart. A host started in the background has
  // its main window hidden: the accept dialog or a viewer window closing must
  // not end it and take the host off the network.
  QApplication::setQuitOnLastWindowClosed(false);

  // One clipboard for both sides: the viewer pages' commands and the host core.
  auto clipboard = qt::make_qt_clipboard();

  Context context = build_context_on_big_stack();
  (void)context;

  if (::pipe2(signal_pipe, O_CLOEXEC | O_NONBLOCK) != 0) fail("pipe");
  struct sigaction sa {};
  sa.sa_handler = on_signal;
  sigemptyset(&sa.sa_mask);
  for (int s : {SIGTERM, SIGINT, SIGHUP}) sigaction(s, &sa, nullptr);
  QSocketNotifier signal_notifier(signal_pipe[0], QSocketNotifier::Read);
  QObject::connect(&signal_notifier, &QSocketNotifier::activated, &qapp, [] {
    char buf[16];
    while (::read(signal_pipe[0], buf, sizeof buf) > 0) {
    }
    QApplication::quit();
  });

  auto storage_dir = [&]() -> QString {
    if (test_instance) return QString::fromStdString((std::filesystem::path(std::getenv("TQV_DATA_DIR")) / "webview").string());
    if (auto dir = tqv_core::fs::product_dir()) return QString::fromStdString((*dir / "webview").string());
    return QDir::tempPath() + "/farlin-remote-webview";
  }();

  tqv_core::async::Runtime runtime;
  auto* windows = new qt::WindowShell(storage_dir, test_instance);

  // One platform and one session starter for every host this process runs.
  std::shared_ptr<tqv_core::platform::Platform> platform;
  std::mutex platform_mutex;
  auto sessions = tqv_core::session::make_session_starter(runtime);
  const char* stun = std::getenv("TQV_STUN_URL");
  const char* signal_url = std::getenv("TQV_SIGNAL_URL");

  App app{runtime, *windows};
  app.args = args;
  if (signal_url && *signal_url) app.host.signal_override = std::string(signal_url);
  if (stun) app.host.stun_override = std::string(stun);
  app.host.spawn = [&](tqv_core::host::HostConfig config,
                       tqv_core::async::QueueSender<tqv_core::host::HostEvent> events) {
    tqv_core::host::HostDeps deps;
    deps.executor = runtime.executor();
    {
      std::lock_guard lock(platform_mutex);
      if (!platform) platform = tqv_core::platform::make_host_platform(clipboard);
      deps.platform = platform;
    }
    deps.sessions = sessions;
    // The STUN server the viewer pages are told of too (TQV_STUN_URL or the
    // default); an empty one means none.
    deps.stun_url = app.state->stun_url.copy();
    std::vector<std::string> ice;
    if (!deps.stun_url.empty()) ice.push_back(deps.stun_url);
    return tqv_core::host::spawn_host_task(std::move(config), std::move(events), std::move(ice), std::move(deps));
  };
  windows->set_app(&app);

  commands::Services services = commands::system_services();
  services.window_labels = [windows] { return windows->labels(); };
  services.clipboard = clipboard;
  commands::Dispatcher dispatcher(app, std::move(services));
  windows->set_dispatcher(&dispatcher);

  windows->open_main();
  QObject::connect(windows, &qt::WindowShell::main_closed, &qapp, [] { QApplication::quit(); });

  if (auto ok = setup_app(app); !ok) fail(ok.error());

  if (!test_instance)
    single.listen([windows](qt::HandOver h) { windows->on_second_instance(h.args); });

  int status = qapp.exec();

  // Calls to a keyring that does not answer end now, answered while their
  // windows still exist.
  dispatcher.close();

  // Out of the loop: a later start no longer hands over to this process but
  // waits for it to end; update work on the blocking pool ends at once (the
  // runtime waits for it), the update loop ends at its pause, and the host
  // gets 3 s to end its sessions.
  single.stop_serving();
  updater::begin_quit();
  app.update_loop.reset();
  // The sessions the host closed end their tasks before the runtime goes,
  // within the same 3 s.
  const auto quit_by = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  stop_host(app, std::chrono::seconds(3));
  sessions->wait_ended(std::chrono::duration_cast<std::chrono::milliseconds>(
      std::max(quit_by - std::chrono::steady_clock::now(), std::chrono::steady_clock::duration::zero())));
  windows->close_all();
  delete windows;
  runtime.shutdown();
  return status;
}
