// The windows of the program: one web view per window, known by its label
// ("main", "accept-*", "viewer-*"), each with a web channel whose bridge
// knows that label. Everything here lives on the GUI thread.
#pragma once

#include <QObject>
#include <QPointer>
#include <QWebChannel>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineView>

#include <map>
#include <memory>
#include <mutex>

#include "app/app.hpp"
#include "commands/commands.hpp"

namespace farlin_remote_lib::qt {

class WindowShell;

// Lets answers that come from the runtime's threads reach the GUI loop while
// the window shell exists; afterwards they are dropped.
class PostGate {
 public:
  explicit PostGate(WindowShell* shell) : shell_(shell) {}
  bool post(std::function<void()> job);
  void close();

 private:
  std::mutex mutex_;
  WindowShell* shell_;
};

// The page object of one window: every call of a page of the app's origin
// goes to the command table and is answered exactly once, by `answered`
// (ok true with the JSON result, or ok false with the error as a JSON
// string) or, for a command that returns bytes, by `answered_raw` with them
// in base64. Qt's web channel carries text only, so raw bodies cross as
// base64 both ways. Calls from any other origin get no answer.
class Bridge final : public QObject {
  Q_OBJECT
 public:
  Bridge(WindowShell& shell, QString label, QWebEnginePage* page);
  const QString& label() const { return label_; }

  Q_INVOKABLE void invoke(const QString& call_id, const QString& name, const QString& args_json);
  // A raw body (base64) with the request headers as a JSON object of texts.
  Q_INVOKABLE void invoke_raw(const QString& call_id, const QString& name, const QString& body_base64,
                              const QString& headers_json);

 signals:
  void answered(const QString& call_id, bool ok, const QString& json);
  void answered_raw(const QString& call_id, const QString& body_base64);
  void event(const QString& name, const QString& json);

 public:
  // The signal above is the pages' event stream (its name is what the pages
  // connect to); QObject's own event handler stays visible beside it.
  using QObject::event;

 private:
  void dispatch(const QString& call_id, commands::Call call);

  WindowShell& shell_;
  QString label_;
  QWebEnginePage* page_;
};

// Keeps the page on the app's origin: no navigation away, no new windows,
// no device permissions.
class Page final : public QWebEnginePage {
  Q_OBJECT
 public:
  explicit Page(QWebEngineProfile* profile, QObject* parent);

 protected:
  bool acceptNavigationRequest(const QUrl& url, NavigationType type, bool main_frame) override;
  QWebEnginePage* createWindow(WebWindowType) override { return nullptr; }
};

class Window final : public QWebEngineView {
  Q_OBJECT
 public:
  Window(WindowShell& shell, QString label, QWebEngineProfile* profile);
  const QString& label() const { return label_; }
  Bridge* bridge() const { return bridge_; }

 signals:
  void closed(const QString& label);
  // A viewer window the user closed is out of sight and its page is taking
  // its leave; `closed` follows.
  void leaving(const QString& label);

 protected:
  void closeEvent(QCloseEvent* e) override;

 private:
  // The page's own leave-taking has run (or had its moment): the window
  // may go.
  void page_left();

  QString label_;
  Page* page_;
  QWebChannel* channel_;
  Bridge* bridge_;
  bool page_leaving_ = false;
  bool page_left_ = false;
};

class WindowShell final : public QObject, public Shell {
  Q_OBJECT
 public:
  // The profile keeps local storage under `storage`.
  WindowShell(const QString& storage, bool test_instance);
  ~WindowShell() override;

  void set_app(App* app) { app_ = app; }
  App* app() const { return app_; }
  AppState* state() const { return app_ ? app_->state.get() : nullptr; }
  // The command table the bridges hand their calls to; set before the
  // first page loads.
  void set_dispatcher(commands::Dispatcher* dispatcher) { dispatcher_ = dispatcher; }
  commands::Dispatcher* dispatcher() const { return dispatcher_; }
  const std::shared_ptr<PostGate>& gate() const { return gate_; }
  // The labels of the open windows.
  std::vector<std::string> labels() const;

  Window* open_main();
  Window* find(const QString& label) const;

  // Shell
  bool post(std::function<void()> job) override;
  void open_accept_window(const std::string& session, bool focus) override;
  std::expected<void, std::string> open_viewer_window(const shell::ViewerRequest& request) override;
  void emit_all(const std::string& name, const std::string& json) override;
  void set_main_title(const std::string& title) override;
  void hide_main() override;
  std::vector<std::string> window_labels() override;
  void close_window(const std::string& label) override;

  // A later start of the program handed over its arguments.
  void on_second_instance(const std::vector<std::string>& args);
  // Stops taking posted jobs and closes every window; before the loop ends.
  void close_all();

 signals:
  void main_closed();

 private:
  Window* make_window(const QString& label, const QString& page, const QString& title);
  void forget(const QString& label);

  App* app_ = nullptr;
  commands::Dispatcher* dispatcher_ = nullptr;
  std::shared_ptr<PostGate> gate_;
  bool test_instance_;
  QWebEngineProfile* profile_;
  std::map<QString, QPointer<Window>> windows_;
  shell::ViewerTargets viewer_targets_;
  std::mutex post_mutex_;
  bool accepting_posts_ = true;
  // The labels of windows_, for readers on other threads.
  std::mutex labels_mutex_;
  std::vector<std::string> labels_;
  void publish_labels();
};

}  // namespace farlin_remote_lib::qt
