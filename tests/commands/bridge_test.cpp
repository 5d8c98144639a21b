// The windows' bridge in the real web view on a private Xvfb: a test page
// on the app's scheme calls commands through its window's web channel.
#include <gtest/gtest.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QWebChannel>
#include <QWebEnginePage>

#include <atomic>
#include <condition_variable>

#include "app/qt/scheme.hpp"
#include "app/qt/windows.hpp"
#include "bridge_page/test_pages.hpp"
#include "commands/fakes.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "support/xvfb.hpp"

namespace {

namespace cmd = farlin_remote_lib::commands;
using farlin_remote_lib::qt::Window;
using farlin_remote_lib::qt::WindowShell;

// Spins the GUI loop until `done` or the limit.
template <typename F>
bool wait_for(F&& done, int ms = 20000) {
  // The condition is tested before the clock, so one that already holds returns at once. A
  // condition that is always false turns this into a pause that keeps handling events, which
  // several tests use.
  QElapsedTimer t;
  t.start();
  while (!done()) {
    if (t.elapsed() > ms) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  }
  return true;
}

// Makes the asynchronous runJavaScript look like a plain call by spinning the GUI loop until the
// result is in. On timeout the test is marked failed and the caller gets an invalid QVariant,
// which reads as false or an empty list.
QVariant js(QWebEnginePage* page, const QString& code) {
  // Shared with the callback, which may still run after this function has given up; a reference to
  // a local would then dangle.
  auto result = std::make_shared<std::optional<QVariant>>();
  page->runJavaScript(code, [result](const QVariant& v) { *result = v; });
  EXPECT_TRUE(wait_for([&] { return result->has_value(); })) << code.toStdString();
  return result->value_or(QVariant());
}

// A credential store whose reads wait until the test lets them go.
class GateStore final : public farlin_remote_lib::commands::CredentialStore {
 public:
  // Holds the calling thread until open() is called. The 20 s limit keeps a failed test from
  // blocking that thread for good; the value is returned in either case.
  std::expected<std::optional<std::string>, std::string> get(const farlin_remote_lib::SecretEntry&) override {
    std::unique_lock lock(mutex_);
    entered_ = true;
    // Waiting releases the mutex, which lets entered() and open() take it meanwhile.
    cv_.wait_for(lock, std::chrono::seconds(20), [&] { return open_; });
    return std::optional<std::string>("late");
  }
  std::expected<void, std::string> set(const farlin_remote_lib::SecretEntry&, std::string_view) override { return {}; }
  std::expected<void, std::string> remove(const farlin_remote_lib::SecretEntry&) override { return {}; }
  bool entered() {
    std::lock_guard lock(mutex_);
    return entered_;
  }
  // The gate stays open, so later reads pass without waiting.
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool entered_ = false;
  bool open_ = false;
};

// Runs real windows against a real dispatcher. The X server and the QApplication are made once for
// the suite; the shell, state, dispatcher and runtime are new for each test.
class Bridge : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    xvfb_ = new tqv_test::Xvfb(1280, 800);
    ASSERT_TRUE(xvfb_->ok());
    ::setenv("DISPLAY", xvfb_->display().c_str(), 1);
    ::setenv("QT_QPA_PLATFORM", "xcb", 1);
    // Chromium's sandbox needs a user namespace that a root test run lacks.
    ::setenv("QTWEBENGINE_CHROMIUM_FLAGS", "--no-sandbox --disable-gpu", 1);
    // Qt WebEngine wants custom schemes registered before the application object exists.
    farlin_remote_lib::qt::register_scheme();
    // QApplication keeps a reference to argc and uses argv for its whole life, so both must
    // outlast this function.
    static int argc = 1;
    static char name[] = "test_bridge";
    static char* argv[] = {name, nullptr};
    qapp_ = new QApplication(argc, argv);
  }

  // The X server goes with the test program; the application object is
  // left to the process's end (Qt WebEngine does not come back from it).
  static void TearDownTestSuite() {
    delete xvfb_;
    xvfb_ = nullptr;
  }

  // Shell and App refer to each other: the App is built with the shell, which then gets the App's
  // address. The dispatcher needs the finished App, so it comes last.
  void SetUp() override {
    ::setenv("TQV_DATA_DIR", dir_.path().string().c_str(), 1);
    shell_ = new WindowShell(QString::fromStdString(dir_.path().string()), true);
    app_.reset(new farlin_remote_lib::App{.runtime = runtime_, .shell = *shell_});
    app_->state = std::make_shared<farlin_remote_lib::AppState>(dir_.path(), farlin_remote_lib::config::Config::defaults());
    shell_->set_app(app_.get());
    cmd::Services s;
    s.secrets = secrets_;
    s.window_labels = [this] { return shell_->labels(); };
    dispatcher_.emplace(*app_, std::move(s));
    // The shell keeps working through this address, so tests change the dispatcher's services in
    // place instead of building a new dispatcher.
    shell_->set_dispatcher(&*dispatcher_);
  }

  // The shell goes while the App and dispatcher it was given still exist. The loop then runs for
  // 200 ms to handle what closing left queued, and the runtime is shut down before the members are
  // destroyed.
  void TearDown() override {
    shell_->close_all();
    delete shell_;
    wait_for([] { return false; }, 200);
    runtime_.shutdown();
  }

  // A window of the label, showing the test page.
  QWebEnginePage* test_page(Window* w) {
    tqv_test::serve_test_pages(w->page()->profile());
    w->load(QUrl(QStringLiteral("farlin://app/bridge_test.html")));
    EXPECT_TRUE(wait_for([&] { return js(w->page(), "window.ready === true").toBool(); }));
    return w->page();
  }

  // The answers the page saw for a call id, once at least one came.
  QVariantList answers(QWebEnginePage* page, const QString& id, int ms = 20000) {
    const QString code = QStringLiteral("window.answers[%1] || []").arg(id);
    wait_for([&] { return !js(page, code).toList().isEmpty(); }, ms);
    return js(page, code).toList();
  }

  static inline tqv_test::Xvfb* xvfb_ = nullptr;
  static inline QApplication* qapp_ = nullptr;

  tqv_test::TempDir dir_;
  tqv_core::async::Runtime runtime_{tqv_core::async::Runtime::Options{2, 2}};
  // Shared with the services, so a test can change the store's behaviour after SetUp.
  std::shared_ptr<tqv_test::MemoryCredentialStore> secrets_ = std::make_shared<tqv_test::MemoryCredentialStore>();
  WindowShell* shell_ = nullptr;
  std::unique_ptr<farlin_remote_lib::App> app_;
  std::optional<cmd::Dispatcher> dispatcher_;
};

TEST_F(Bridge, MainWindowAnswersAndAViewerWindowIsRefusedByItsSet) {
  QWebEnginePage* main = test_page(shell_->open_main());
  js(main, "window.call('1', 'get_config', {})");
  QVariantList got = answers(main, "1");
  ASSERT_EQ(got.size(), 1);
  QVariantMap answer = got[0].toMap();
  EXPECT_TRUE(answer["ok"].toBool());
  // The name must match the live configuration, which shows the answer came from this state.
  EXPECT_EQ(answer["value"].toMap()["name"].toString().toStdString(), app_->state->config.copy().name);

  // An unknown name is refused as unknown, not by the window's set.
  js(main, "window.call('2', 'save_viewer_id', {id: 'x'})");
  got = answers(main, "2");
  ASSERT_EQ(got.size(), 1);
  EXPECT_EQ(got[0].toMap()["value"].toString(), "Command save_viewer_id not found");

  ASSERT_TRUE(shell_->open_viewer_window({"123456789", std::nullopt, std::nullopt, std::nullopt}));
  Window* viewer = nullptr;
  // The test does not know the new window's full label, so it searches by prefix.
  for (const auto& label : shell_->labels())
    if (label.starts_with("viewer-")) viewer = shell_->find(QString::fromStdString(label));
  ASSERT_NE(viewer, nullptr);
  QWebEnginePage* page = test_page(viewer);
  js(page, "window.call('3', 'set_password', {password: 'abcdefgh'})");
  got = answers(page, "3");
  ASSERT_EQ(got.size(), 1);
  EXPECT_FALSE(got[0].toMap()["ok"].toBool());
  EXPECT_EQ(got[0].toMap()["value"].toString(), "Command set_password not allowed by ACL");
  // The refusal must come before the body runs: no password hash may have been set.
  EXPECT_FALSE(app_->state->config.copy().unattended_password_hash.has_value());
}

// Builds a Bridge on a bare page outside the shell's windows, so that the page's origin can be
// chosen freely.
TEST_F(Bridge, APageOfAnotherOriginGetsNoAnswer) {
  tqv_test::LogCapture logs;
  QWebEnginePage page;
  QWebChannel channel;
  farlin_remote_lib::qt::Bridge bridge(*shell_, QStringLiteral("main"), &page);
  channel.registerObject(QStringLiteral("bridge"), &bridge);
  page.setWebChannel(&channel);
  // Counts answers where the bridge sends them, so one is noticed even if the page fails to record
  // it.
  std::atomic<int> answered{0};
  QObject::connect(&bridge, &farlin_remote_lib::qt::Bridge::answered, [&] { ++answered; });
  QFile script(QStringLiteral(":/qtwebchannel/qwebchannel.js"));
  ASSERT_TRUE(script.open(QIODevice::ReadOnly));
  QFile recorder(QStringLiteral(":/pages/bridge_test.js"));
  ASSERT_TRUE(recorder.open(QIODevice::ReadOnly));
  // Both scripts are placed in the HTML, so the page has nothing to fetch. The two-argument arg()
  // fills both places in one pass; chained calls would also replace a %2 found inside the first
  // script.
  const QString html = QStringLiteral("<html><body><script>%1</script><script>%2</script></body></html>")
                           .arg(QString::fromUtf8(script.readAll()), QString::fromUtf8(recorder.readAll()));
  bool loaded = false;
  QObject::connect(&page, &QWebEnginePage::loadFinished, [&](bool) { loaded = true; });
  // The second argument only gives the page its origin; the HTML itself is not loaded from there.
  page.setHtml(html, QUrl(QStringLiteral("https://other.invalid/")));
  ASSERT_TRUE(wait_for([&] { return loaded; }));
  ASSERT_TRUE(wait_for([&] { return js(&page, "window.ready === true").toBool(); }));
  js(&page, "window.call('1', 'get_config', {})");
  // The log line proves that the call reached the bridge and was dropped there. Without it, a
  // broken page would pass this test too.
  ASSERT_TRUE(wait_for([&] { return logs.count("polecenie get_config z obcej strony pominięte") == 1; }));
  wait_for([] { return false; }, 500);
  EXPECT_EQ(answered.load(), 0);
  EXPECT_TRUE(js(&page, "Object.keys(window.answers).length").toInt() == 0);
}

TEST_F(Bridge, ClosingAWindowWithAnAnswerPendingIsSafe) {
  auto gate = std::make_shared<GateStore>();
  dispatcher_->services().secrets = gate;
  QWebEnginePage* main = test_page(shell_->open_main());
  js(main, "window.call('1', 'secret_get', {name: 'pw_1'})");
  // The window may be closed only once the read is under way, or there would be no pending answer
  // to test.
  ASSERT_TRUE(wait_for([&] { return gate->entered(); }));
  shell_->find(QStringLiteral("main"))->close();
  ASSERT_TRUE(wait_for([&] { return shell_->find(QStringLiteral("main")) == nullptr; }));
  gate->open();
  // The answer arrives for a window that is gone, and is dropped.
  wait_for([] { return false; }, 500);
  // Puts the ordinary store back before the second window opens.
  dispatcher_->services().secrets = secrets_;
  QWebEnginePage* again = test_page(shell_->open_main());
  js(again, "window.call('2', 'get_config', {})");
  EXPECT_EQ(answers(again, "2").size(), 1);
  // The new window has the same label as the closed one, so a late answer delivered by label would
  // turn up here.
  EXPECT_TRUE(js(again, "window.answers['1'] === undefined").toBool());
}

TEST_F(Bridge, ABodyThatThrowsAnswersOnce) {
  secrets_->throw_on_use(true);
  QWebEnginePage* main = test_page(shell_->open_main());
  js(main, "window.call('1', 'secret_get', {name: 'pw_1'})");
  QVariantList got = answers(main, "1");
  // answers() returns as soon as one answer is there. The pause and second read give a duplicate
  // time to show.
  wait_for([] { return false; }, 300);
  got = answers(main, "1");
  ASSERT_EQ(got.size(), 1);
  // The page gets the general error code, not the text of the exception.
  EXPECT_EQ(got[0].toMap()["value"].toString(), "err.unknown");
}

}  // namespace
