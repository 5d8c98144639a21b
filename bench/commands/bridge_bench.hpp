// What the benchmarks over the windows' web channel stand on: a private X
// server, data folder and home; the application with its window shell and
// the command dispatcher; and the waits that keep Qt's events moving while
// a page works.
#pragma once

#include <QApplication>
#include <QElapsedTimer>
#include <QWebEnginePage>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "app/qt/scheme.hpp"
#include "app/qt/windows.hpp"
#include "commands/fakes.hpp"
#include "support/temp_dir.hpp"
#include "support/xvfb.hpp"

namespace bridge_bench {

template <typename F>
bool wait_for(F&& done, int ms) {
  QElapsedTimer t;
  t.start();
  while (!done()) {
    if (t.elapsed() > ms) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
  }
  return true;
}

inline QVariant js(QWebEnginePage* page, const QString& code) {
  auto result = std::make_shared<std::optional<QVariant>>();
  page->runJavaScript(code, [result](const QVariant& v) { *result = v; });
  wait_for([&] { return result->has_value(); }, 20000);
  return result->value_or(QVariant());
}

class Stand {
 public:
  // Says on standard error, under the bench's name, when no X server
  // started; ok() tells.
  explicit Stand(const char* name) : name_(name) {
    if (!xvfb_.ok()) {
      std::fprintf(stderr, "%s: no Xvfb\n", name);
      return;
    }
    const auto home = dir_.path() / "home";
    std::filesystem::create_directories(home);
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (home / ".config").c_str(), 1);
    ::setenv("DISPLAY", xvfb_.display().c_str(), 1);
    ::setenv("QT_QPA_PLATFORM", "xcb", 1);
    ::setenv("QTWEBENGINE_CHROMIUM_FLAGS", "--no-sandbox --disable-gpu", 1);
    ::setenv("TQV_DATA_DIR", dir_.path().string().c_str(), 1);
    farlin_remote_lib::qt::register_scheme();
    argv_[0] = name_.data();
    qapp_.emplace(argc_, argv_);

    runtime_.emplace(tqv_core::async::Runtime::Options{2, 2});
    shell_ = new farlin_remote_lib::qt::WindowShell(QString::fromStdString(dir_.path().string()), true);
    app_.reset(new farlin_remote_lib::App{.runtime = *runtime_, .shell = *shell_});
    app_->state =
        std::make_shared<farlin_remote_lib::AppState>(dir_.path(), farlin_remote_lib::config::Config::defaults());
    shell_->set_app(app_.get());
    farlin_remote_lib::commands::Services services;
    services.secrets = std::make_shared<tqv_test::MemoryCredentialStore>();
    services.window_labels = [shell = shell_] { return shell->labels(); };
    dispatcher_.emplace(*app_, std::move(services));
    shell_->set_dispatcher(&*dispatcher_);
  }
  ~Stand() {
    if (!shell_) return;
    shell_->close_all();
    delete shell_;
    runtime_->shutdown();
  }
  Stand(const Stand&) = delete;
  Stand& operator=(const Stand&) = delete;

  bool ok() const { return shell_ != nullptr; }
  const std::filesystem::path& dir() const { return dir_.path(); }
  farlin_remote_lib::qt::WindowShell& shell() { return *shell_; }
  farlin_remote_lib::App& app() { return *app_; }
  farlin_remote_lib::commands::Dispatcher& dispatcher() { return *dispatcher_; }

  // Loads the bridge's test page (served by tqv_test::serve_test_pages) and
  // waits until it is ready; says so when it is not.
  bool load_test_page(farlin_remote_lib::qt::Window* window) {
    window->load(QUrl(QStringLiteral("farlin://app/bridge_test.html")));
    if (wait_for([&] { return js(window->page(), "window.ready === true").toBool(); }, 30000)) return true;
    std::fprintf(stderr, "%s: the page did not load\n", name_.c_str());
    return false;
  }

 private:
  std::string name_;
  int argc_ = 1;
  char* argv_[2] = {nullptr, nullptr};
  tqv_test::Xvfb xvfb_{1280, 800};
  tqv_test::TempDir dir_;
  std::optional<QApplication> qapp_;
  std::optional<tqv_core::async::Runtime> runtime_;
  farlin_remote_lib::qt::WindowShell* shell_ = nullptr;
  std::unique_ptr<farlin_remote_lib::App> app_;
  std::optional<farlin_remote_lib::commands::Dispatcher> dispatcher_;
};

}  // namespace bridge_bench
