#include "app/qt/windows.hpp"

#include <QApplication>
#include <QCloseEvent>
#include <QMetaObject>
#include <QPointer>
#include <QTimer>
#include <QRandomGenerator>
#include <QScreen>
#include <QThread>
#include <QWebEngineSettings>
#include <QWebEngineDownloadRequest>
#include <QJsonDocument>
#include <QJsonObject>

#include "app/context.hpp"
#include "app/qt/framework.hpp"
#include "app/qt/scheme.hpp"
#include "app/shell_text.hpp"
#include "log/log.hpp"
#include "records/json_write.hpp"

namespace farlin_remote_lib::qt {
namespace {

QString q(const std::string& s) { return QString::fromStdString(s); }

bool app_origin(const QUrl& url) { return url.scheme() == kScheme && url.host() == kHost; }

QUrl page_url(const QString& page) { return QUrl(QStringLiteral("farlin://app/") + page); }

}  // namespace

bool PostGate::post(std::function<void()> job) {
  std::lock_guard lock(mutex_);
  return shell_ && shell_->post(std::move(job));
}

void PostGate::close() {
  std::lock_guard lock(mutex_);
  shell_ = nullptr;
}

Bridge::Bridge(WindowShell& shell, QString label, QWebEnginePage* page)
    : QObject(page), shell_(shell), label_(std::move(label)), page_(page) {}

void Bridge::invoke(const QString& call_id, const QString& name, const QString& args_json) {
  // The framework's own operations, open to the three kinds of window only.
  if (name.startsWith(QStringLiteral("plugin:"))) {
    if (!app_origin(page_->url())) {
      TQV_WARN("app", "polecenie {} z obcej strony pominięte", name.toStdString());
      return;
    }
    framework_call(*this, shell_, page_, call_id, name, args_json);
    return;
  }
  dispatch(call_id, commands::Call{name.toStdString(), label_.toStdString(),
                                   commands::Payload::json(args_json.toStdString()), {}});
}

void Bridge::invoke_raw(const QString& call_id, const QString& name, const QString& body_base64,
                        const QString& headers_json) {
  commands::Call call{name.toStdString(), label_.toStdString(), {}, {}};
  QByteArray body = QByteArray::fromBase64(body_base64.toLatin1());
  call.payload = commands::Payload::raw(body.toStdString());
  const QJsonObject headers = QJsonDocument::fromJson(headers_json.toUtf8()).object();
  for (auto it = headers.begin(); it != headers.end(); ++it)
    if (it.value().isString()) call.headers.emplace_back(it.key().toStdString(), it.value().toString().toStdString());
  dispatch(call_id, std::move(call));
}

void Bridge::dispatch(const QString& call_id, commands::Call call) {
  // Only our own pages can be here (navigation away is refused); a call from
  // anywhere else is not answered at all.
  if (!app_origin(page_->url())) {
    TQV_WARN("app", "polecenie {} z obcej strony pominięte", call.name);
    return;
  }
  const std::string name = call.name;
  // The answer may come from a runtime thread, after the window closed.
  auto sink = [gate = shell_.gate(), self = QPointer<Bridge>(this), call_id](commands::Outcome outcome) {
    auto deliver = [self, call_id, outcome = std::move(outcome)] {
      if (!self) return;
      if (!outcome) {
        std::string word;
        tqv_core::records::write_json_string(word, outcome.error());
        emit self->answered(call_id, false, q(word));
      } else if (outcome->raw) {
        QByteArray bytes(outcome->body.data(), static_cast<qsizetype>(outcome->body.size()));
        emit self->answered_raw(call_id, QString::fromLatin1(bytes.toBase64()));
      } else {
        emit self->answered(call_id, true, q(outcome->body));
      }
    };
    // Inline commands answer on the GUI thread: at once, without a trip
    // through the event loop.
    if (QThread::currentThread() == QCoreApplication::instance()->thread()) {
      deliver();
    } else {
      (void)gate->post(std::move(deliver));
    }
  };
  commands::Dispatcher* dispatcher = shell_.dispatcher();
  if (dispatcher && dispatcher->invoke_handler(std::move(call), sink)) return;
  sink(commands::fail("Command " + name + " not found"));
}

Page::Page(QWebEngineProfile* profile, QObject* parent) : QWebEnginePage(profile, parent) {
  connect(this, &QWebEnginePage::featurePermissionRequested, this,
          [this](const QUrl& origin, Feature feature) { setFeaturePermission(origin, feature, PermissionDeniedByUser); });
}

bool Page::acceptNavigationRequest(const QUrl& url, NavigationType, bool) { return app_origin(url); }

Window::Window(WindowShell& shell, QString label, QWebEngineProfile* profile) : label_(std::move(label)) {
  setAttribute(Qt::WA_DeleteOnClose);
  page_ = new Page(profile, this);
  channel_ = new QWebChannel(page_);
  bridge_ = new Bridge(shell, label_, page_);
  channel_->registerObject(QStringLiteral("bridge"), bridge_);
  page_->setWebChannel(channel_);
  setPage(page_);
}

namespace {
// How long a closing window waits at most for its page to take its leave: a
// page that does not answer by then is dropped as it is. The window is out
// of sight meanwhile, so the wait costs the user nothing.
constexpr int kPageLeaveMs = 10000;
// How often the closing window asks whether the page has left.
constexpr int kPageLeavePollMs = 50;
}  // namespace

void Window::closeEvent(QCloseEvent* e) {
  // A page destroyed with its window runs no pagehide, and what it sent just
  // before may never leave its process: a viewer's session would then go on
  // at the host until its link timed out. When the user closes a viewer
  // window, the window goes out of sight at once and its page gets its
  // pagehide (the viewer says bye and closes its connection). The page
  // counts as gone once it reports that its signalling socket has closed,
  // which the server does only after it has read the bye before the close;
  // a page that does not get there within kPageLeaveMs is dropped anyway. A
  // busy page (a large download, a loaded machine) answers late, never
  // wrongly. A close of the program's own (at quit, which a refused close
  // would stop) goes at once.
  if (!page_left_ && e->spontaneous() && label_.startsWith(QStringLiteral("viewer-"))) {
    e->ignore();
    if (page_leaving_) return;
    page_leaving_ = true;
    hide();
    emit leaving(label_);
    page_->runJavaScript(QStringLiteral("window.dispatchEvent(new PageTransitionEvent('pagehide')), true"));
    // Scripts run in the order given, so every question comes after the
    // pagehide; a page that set nothing (not loaded yet) has nothing to leave.
    auto* poll = new QTimer(this);
    poll->setInterval(kPageLeavePollMs);
    QPointer<Window> self(this);
    connect(poll, &QTimer::timeout, this, [self, this] {
      page_->runJavaScript(QStringLiteral("window.tqvLeft !== false"), [self](const QVariant& left) {
        if (self && left.toBool()) self->page_left();
      });
    });
    poll->start();
    QTimer::singleShot(kPageLeaveMs, this, [this] {
      if (!page_left_) TQV_WARN("app", "okno {}: strona nie pożegnała się w {} ms - zamykam", label_.toStdString(), kPageLeaveMs);
      page_left();
    });
    return;
  }
  emit closed(label_);
  QWebEngineView::closeEvent(e);
}

void Window::page_left() {
  if (page_left_) return;
  page_left_ = true;
  close();
}

WindowShell::WindowShell(const QString& storage, bool test_instance)
    : gate_(std::make_shared<PostGate>(this)), test_instance_(test_instance) {
  profile_ = new QWebEngineProfile(QStringLiteral("farlin"), this);
  profile_->setPersistentStoragePath(storage + "/storage");
  profile_->setCachePath(storage + "/cache");
  // The policy admits the signalling addresses of the moment: stored, in use
  // and the run's override.
  auto signal_urls = [this] {
    std::vector<std::string> urls;
    if (!app_) return urls;
    if (app_->host.signal_override) urls.push_back(*app_->host.signal_override);
    if (AppState* st = state()) {
      urls.push_back(st->config.with([](const config::Config& c) { return c.signal_url; }));
      urls.push_back(st->effective_signal_url.with([](const std::string& u) { return u; }));
    }
    return urls;
  };
  profile_->installUrlSchemeHandler(kScheme, new PageSchemeHandler(std::move(signal_urls), profile_));
  connect(profile_, &QWebEngineProfile::downloadRequested, this,
          [](QWebEngineDownloadRequest* download) { download->cancel(); });
}

WindowShell::~WindowShell() {
  close_all();
  // The profile's scheme handler asks this shell for the signalling
  // addresses, and WebEngine may still serve a request while the profile
  // goes: it goes now, while the shell is whole, not among the children
  // that QObject deletes once the shell's own members are gone.
  delete profile_;
}

Window* WindowShell::make_window(const QString& label, const QString& page, const QString& title) {
  auto* w = new Window(*this, label, profile_);
  w->setWindowTitle(title);
  connect(w, &Window::closed, this, &WindowShell::forget);
  // A viewer window on its way out is no longer its target's window: the
  // target opened again gets a new one.
  connect(w, &Window::leaving, this, [this](const QString& l) { viewer_targets_.erase(l.toStdString()); });
  windows_[label] = w;
  publish_labels();
  w->load(page_url(page));
  return w;
}

void WindowShell::publish_labels() {
  std::vector<std::string> labels;
  for (auto& [label, w] : windows_) labels.push_back(label.toStdString());
  std::lock_guard lock(labels_mutex_);
  labels_ = std::move(labels);
}

std::vector<std::string> WindowShell::window_labels() {
  std::lock_guard lock(labels_mutex_);
  return labels_;
}

void WindowShell::close_window(const std::string& label) {
  if (Window* w = find(q(label))) w->close();
}

void WindowShell::forget(const QString& label) {
  windows_.erase(label);
  publish_labels();
  viewer_targets_.erase(label.toStdString());
  if (dispatcher_) dispatcher_->window_closed(label.toStdString());
  if (label == "main") emit main_closed();
}

Window* WindowShell::find(const QString& label) const {
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : it->second.data();
}

Window* WindowShell::open_main() {
  const auto& m = app_context::context().main_window;
  Window* w = make_window(q(std::string(m.label)), q(std::string(m.page)), q(std::string(shell::kMainTitle)));
  w->resize(m.width, m.height);
  w->setMinimumSize(m.min_width, m.min_height);
  w->show();
  return w;
}

bool WindowShell::post(std::function<void()> job) {
  std::lock_guard lock(post_mutex_);
  if (!accepting_posts_) return false;
  QMetaObject::invokeMethod(this, std::move(job), Qt::QueuedConnection);
  return true;
}

void WindowShell::open_accept_window(const std::string& session, bool focus) {
  shell::NewWindow spec = shell::accept_window(session);
  if (Window* w = find(q(spec.label))) {
    if (focus) {
      w->raise();
      w->activateWindow();
    }
    return;
  }
  Window* w = make_window(q(spec.label), q(spec.address), q(spec.title));
  w->setWindowFlag(Qt::WindowStaysOnTopHint, true);
  w->resize(440, 680);
  w->setMinimumSize(420, 560);
  if (QScreen* screen = QGuiApplication::primaryScreen()) {
    QRect area = screen->availableGeometry();
    w->move(area.center() - QPoint(220, 340));
  }
  if (!focus) w->setAttribute(Qt::WA_ShowWithoutActivating);
  w->show();
  if (focus) w->activateWindow();
}

std::expected<void, std::string> WindowShell::open_viewer_window(const shell::ViewerRequest& request) {
  AppState* st = state();
  if (!st) return std::unexpected(std::string("err.unknown"));
  bool no_fit = test_instance_ && std::getenv("TQV_DEMO_NOFIT") != nullptr;
  // The window of this target still taking its leave keeps its label until
  // it is gone: a new window's label is drawn again while it collides.
  auto draw = [&] {
    return shell::plan_viewer(*st, viewer_targets_, request, no_fit,
                              static_cast<std::uint16_t>(QRandomGenerator::global()->bounded(65536)));
  };
  auto plan = draw();
  for (int draws = 1;; ++draws) {
    if (!plan) return std::unexpected(plan.error());
    auto* fresh = std::get_if<shell::NewWindow>(&*plan);
    if (!fresh || !find(q(fresh->label))) break;
    if (draws == 17) return std::unexpected(std::string("err.unknown"));
    plan = draw();
  }
  if (auto* reuse = std::get_if<shell::ReuseWindow>(&*plan)) {
    if (Window* w = find(q(reuse->label))) {
      if (w->isMinimized()) w->showNormal();
      w->show();
      w->raise();
      w->activateWindow();
      emit w->bridge()->event(QStringLiteral("viewer-reopen"), QStringLiteral("null"));
    }
    return {};
  }
  auto& spec = std::get<shell::NewWindow>(*plan);
  Window* w = make_window(q(spec.label), q(spec.address), q(spec.title));
  viewer_targets_[spec.label] = spec.target;
  w->resize(shell::kViewerSize.width, shell::kViewerSize.height);
  w->setMinimumSize(shell::kViewerMinSize.width, shell::kViewerMinSize.height);
  w->show();
  w->activateWindow();
  return {};
}

void WindowShell::emit_all(const std::string& name, const std::string& json) {
  QString n = q(name), j = q(json);
  for (auto& [label, w] : windows_)
    if (w) emit w->bridge()->event(n, j);
}

void WindowShell::set_main_title(const std::string& title) {
  if (Window* w = find(QStringLiteral("main"))) w->setWindowTitle(q(title));
}

void WindowShell::hide_main() {
  if (Window* w = find(QStringLiteral("main"))) w->hide();
}

void WindowShell::on_second_instance(const std::vector<std::string>& args) {
  const bool background = has_arg(args, "--background");
  TQV_INFO("app", "jedna instancja: kolejny start przekazany{}", background ? " (w tle: okna bez zmian)" : "");
  if (background) return;
  Window* w = find(QStringLiteral("main"));
  if (!w) return;
  w->show();
  if (w->isMinimized()) w->showNormal();
  w->raise();
  w->activateWindow();
}

std::vector<std::string> WindowShell::labels() const {
  std::vector<std::string> out;
  for (const auto& [label, w] : windows_)
    if (w) out.push_back(label.toStdString());
  return out;
}

void WindowShell::close_all() {
  gate_->close();
  {
    std::lock_guard lock(post_mutex_);
    accepting_posts_ = false;
  }
  auto windows = std::move(windows_);
  windows_.clear();
  publish_labels();
  for (auto& [label, w] : windows)
    if (w) delete w.data();
  // Windows closed earlier wait on the event loop to be deleted; their pages
  // must go before the profile does, loop or no loop.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  viewer_targets_.clear();
}

}  // namespace farlin_remote_lib::qt
