/*
 * Carries out the operations that a page asks for by key and answers each through the page's
 * bridge under the call's id. A call first passes the capability check for the bridge's label;
 * then its JSON arguments are parsed and the window is found from the page's view. Window and
 * event operations finish inside the switch, while a notification goes on over D-Bus after its
 * call has been answered. An HTTP request that passes the scope check runs on the blocking pool,
 * and its result is posted back through the shell before the bridge is touched.
 */
#include "app/qt/framework.hpp"

#include <QDBusConnection>
#include <QCoreApplication>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPointer>
#include <QTimer>
#include <QWebEngineView>

#include <boost/asio/post.hpp>

#include "app/capability.hpp"
#include "app/context.hpp"
#include "app/http_pass.hpp"
#include "app/qt/windows.hpp"
#include "app/shell_text.hpp"
#include "log/log.hpp"

namespace farlin_remote_lib::qt {
namespace {

using capability::FrameworkOp;

// Qt writes only whole arrays or objects as JSON here, so the string goes into a one-element array
// and the brackets are cut off again. For example, say "hi" becomes ["say \"hi\""] and then "say
// \"hi\"", with quotes and escapes in place.
QString json_text(const QString& s) {
  return QString::fromUtf8(QJsonDocument(QJsonArray{s}).toJson(QJsonDocument::Compact)).mid(1).chopped(1);
}

// `json` must already be JSON text: plain strings go through json_text first, and an operation
// without a result passes null.
void answer(Bridge& b, const QString& id, bool ok, const QString& json) { emit b.answered(id, ok, json); }

// The desktop's notification service; a desktop without one shows nothing.
// Its capabilities are asked first (once per notification, without blocking
// the GUI thread): a service that reads markup in bodies gets the body escaped.
void notify(const QString& title, const QString& body) {
  const QString service = QStringLiteral("org.freedesktop.Notifications");
  const QString path = QStringLiteral("/org/freedesktop/Notifications");
  QDBusConnection bus = QDBusConnection::sessionBus();
  // The limit is 2000 ms. A timeout or a missing service arrives as an error reply, which counts
  // as no markup, and the Notify call is still sent.
  QDBusPendingCall caps = bus.asyncCall(QDBusMessage::createMethodCall(service, path, service, QStringLiteral("GetCapabilities")), 2000);
  auto* watcher = new QDBusPendingCallWatcher(caps, QCoreApplication::instance());
  QObject::connect(watcher, &QDBusPendingCallWatcher::finished, QCoreApplication::instance(), [title, body, service, path](QDBusPendingCallWatcher* w) {
    w->deleteLater();
    QDBusPendingReply<QStringList> reply = *w;
    const bool markup = !reply.isError() && reply.value().contains(QStringLiteral("body-markup"));
    const std::string text = shell::notification_body(body.toStdString(), markup);
    QDBusMessage m = QDBusMessage::createMethodCall(service, path, service, QStringLiteral("Notify"));
    // The order and types of these arguments form the D-Bus signature: 0u must stay unsigned (a
    // new notification, replacing none) and -1 signed (the service picks how long it shows).
    m << QString::fromUtf8(app_context::context().identity.product_name) << 0u
      << QString::fromUtf8(app_context::context().identity.icon_name) << title << QString::fromStdString(text)
      << QStringList{} << QVariantMap{} << -1;
    // Sent without waiting for a reply, so a failure here does not reach the page.
    QDBusConnection::sessionBus().send(m);
  });
}

void http_fetch(Bridge& bridge, WindowShell& shell, const QString& id, const QJsonObject& args) {
  const auto& ctx = app_context::context();
  capability::HttpScope scope{ctx.server_host, ctx.server2_host};
  http_pass::Request req;
  req.url = args.value("url").toString().toStdString();
  req.method = args.value("method").toString(QStringLiteral("GET")).toUpper().toStdString();
  const QJsonObject headers = args.value("headers").toObject();
  for (auto it = headers.begin(); it != headers.end(); ++it)
    req.headers.emplace_back(it.key().toStdString(), it.value().toString().toStdString());
  if (args.value("body").isString()) {
    // The body travels as base64 in both directions, since JSON text cannot hold arbitrary bytes.
    QByteArray raw = QByteArray::fromBase64(args.value("body").toString().toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
    req.body = raw.toStdString();
  }
  // A refusal of the scope answers at once, before any network.
  if (auto ok = capability::check_http_url(req.url, scope); !ok) {
    answer(bridge, id, false, json_text(QString::fromStdString(ok.error())));
    return;
  }
  App* app = shell.app();
  if (!app) {
    answer(bridge, id, false, json_text(QStringLiteral("err.unknown")));
    return;
  }
  QPointer<Bridge> target(&bridge);
  WindowShell* shell_ptr = &shell;
  // The job outlives this call, so it holds the request, the scope and the id by value, and the
  // bridge only through a QPointer.
  auto job = [req = std::move(req), scope, target, shell_ptr, id]() {
    auto result = http_pass::fetch(req, scope);
    bool ok = result.has_value();
    QString json;
    if (ok) {
      QJsonObject hdrs;
      // Inserting replaces an equal key: of two headers with exactly the same name, the page sees
      // the later one.
      for (const auto& [k, v] : result->headers) hdrs.insert(QString::fromStdString(k), QString::fromStdString(v));
      QJsonObject out{{"status", static_cast<qint64>(result->status)},
                      {"headers", hdrs},
                      {"body", QString::fromLatin1(QByteArray::fromStdString(result->body).toBase64())}};
      json = QString::fromUtf8(QJsonDocument(out).toJson(QJsonDocument::Compact));
    } else {
      // fetch has logged it (once per kind of failure).
      json = json_text(QString::fromStdString(result.error()));
    }
    // Back on the GUI thread; the window may have closed meanwhile.
    shell_ptr->post([target, id, ok, json] {
      if (target) emit target->answered(id, ok, json);
    });
  };
  boost::asio::post(app->runtime.blocking_pool(), std::move(job));
}

}  // namespace

void framework_call(Bridge& bridge, WindowShell& shell, QWebEnginePage* page, const QString& call_id,
                    const QString& key, const QString& args_json) {
  auto op = capability::check_framework_call(bridge.label().toStdString(), key.toStdString());
  if (!op) {
    answer(bridge, call_id, false, json_text(QString::fromStdString(op.error())));
    return;
  }
  // Text that is not a JSON object gives an empty one, so each operation then works with its
  // defaults, such as an empty title or size 0.
  const QJsonObject args = QJsonDocument::fromJson(args_json.toUtf8()).object();
  // A page without a view leaves `window` null; only the window operations need it and refuse the
  // call then.
  QWidget* view = QWebEngineView::forPage(page);
  QWidget* window = view ? view->window() : nullptr;
  auto no_window = [&] { answer(bridge, call_id, false, json_text(QStringLiteral("window not found"))); };
  switch (*op) {
    case FrameworkOp::WindowClose:
      if (!window) return no_window();
      answer(bridge, call_id, true, QStringLiteral("null"));
      // After the answer has left: closing deletes the bridge.
      QTimer::singleShot(0, window, [w = QPointer<QWidget>(window)] {
        if (w) w->close();
      });
      return;
    case FrameworkOp::WindowSetTitle:
      if (!window) return no_window();
      window->setWindowTitle(args.value("title").toString());
      return answer(bridge, call_id, true, QStringLiteral("null"));
    case FrameworkOp::WindowSetSize: {
      if (!window) return no_window();
      // A missing, non-numeric or fractional value becomes 0 and fails the range check: width 800
      // with height "600" gives h = 0 and "bad size". Both limits, 1 and 16384, are themselves
      // allowed.
      int w = args.value("width").toInt(0), h = args.value("height").toInt(0);
      if (w < 1 || h < 1 || w > 16384 || h > 16384) return answer(bridge, call_id, false, json_text(QStringLiteral("bad size")));
      window->resize(w, h);  // Qt's sizes are logical pixels
      return answer(bridge, call_id, true, QStringLiteral("null"));
    }
    case FrameworkOp::WindowSetFocus:
      if (!window) return no_window();
      window->raise();
      window->activateWindow();
      return answer(bridge, call_id, true, QStringLiteral("null"));
    case FrameworkOp::WindowIsFullscreen:
      if (!window) return no_window();
      return answer(bridge, call_id, true, window->isFullScreen() ? QStringLiteral("true") : QStringLiteral("false"));
    case FrameworkOp::WindowSetFullscreen:
      if (!window) return no_window();
      // A missing or non-boolean argument reads as false and so leaves full screen.
      if (args.value("fullscreen").toBool()) window->showFullScreen();
      else window->showNormal();
      return answer(bridge, call_id, true, QStringLiteral("null"));
    case FrameworkOp::EventListen:
    case FrameworkOp::EventUnlisten:
      // Every event reaches every page of the program's windows; the page
      // keeps its own list of listeners.
      return answer(bridge, call_id, true, QStringLiteral("null"));
    case FrameworkOp::NotificationIsGranted:
      return answer(bridge, call_id, true, QStringLiteral("true"));
    case FrameworkOp::NotificationRequest:
      return answer(bridge, call_id, true, QStringLiteral("\"granted\""));
    case FrameworkOp::NotificationNotify:
      // The page is answered once the capability query is under way; success does not mean that
      // the notification was shown.
      notify(args.value("title").toString(), args.value("body").toString());
      return answer(bridge, call_id, true, QStringLiteral("null"));
    case FrameworkOp::HttpFetch:
      return http_fetch(bridge, shell, call_id, args);
    case FrameworkOp::HttpFetchCancel:
      return answer(bridge, call_id, true, QStringLiteral("null"));
  }
  // Each case above returns, so only an operation without a case gets here, and its caller still
  // receives an answer.
  answer(bridge, call_id, false, json_text(QStringLiteral("err.unknown")));
}

}  // namespace farlin_remote_lib::qt
