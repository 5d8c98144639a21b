#include "app/qt/scheme.hpp"

#include <QBuffer>
#include <QFile>
#include <QUrl>
#include <QWebEngineUrlRequestJob>
#include <QWebEngineUrlScheme>

namespace farlin_remote_lib::qt {

void register_scheme() {
  QWebEngineUrlScheme scheme(kScheme);
  scheme.setSyntax(QWebEngineUrlScheme::Syntax::Host);
  scheme.setFlags(QWebEngineUrlScheme::SecureScheme | QWebEngineUrlScheme::CorsEnabled |
                  QWebEngineUrlScheme::LocalAccessAllowed);
  QWebEngineUrlScheme::registerScheme(scheme);
}

namespace {

QString resource_for(const QString& key) {
  // Qt's own channel script lives in its library's resources.
  if (key == "qwebchannel.js") return QStringLiteral(":/qtwebchannel/qwebchannel.js");
  return QStringLiteral(":/pages/") + key;
}

bool exists(const QString& key) { return !key.contains("..") && QFile::exists(resource_for(key)); }

QByteArray content_type(const QString& key) {
  if (key.endsWith(".html")) return "text/html";
  if (key.endsWith(".js")) return "text/javascript";
  if (key.endsWith(".css")) return "text/css";
  if (key.endsWith(".png")) return "image/png";
  if (key.endsWith(".wasm")) return "application/wasm";
  return "application/octet-stream";
}

}  // namespace

QString resolve_page(const QString& raw_path) {
  QString path = QUrl::fromPercentEncoding(raw_path.toUtf8());
  while (path.endsWith('/')) path.chop(1);
  QString key = path.startsWith('/') ? path.mid(1) : path;
  if (key.isEmpty()) key = "index.html";
  for (const QString& k : {key, key + ".html", key + "/index.html", QStringLiteral("index.html")})
    if (exists(k)) return k;
  return {};
}

void PageSchemeHandler::requestStarted(QWebEngineUrlRequestJob* job) {
  const QUrl url = job->requestUrl();
  if (url.host() != kHost) {
    job->fail(QWebEngineUrlRequestJob::UrlInvalid);
    return;
  }
  QString key = resolve_page(url.path(QUrl::FullyEncoded));
  QFile file(resource_for(key));
  if (key.isEmpty() || !file.open(QIODevice::ReadOnly)) {
    job->fail(QWebEngineUrlRequestJob::UrlNotFound);
    return;
  }
  auto* buffer = new QBuffer(job);
  buffer->setData(file.readAll());
  buffer->open(QIODevice::ReadOnly);
  job->reply(content_type(key), buffer);
}

}  // namespace farlin_remote_lib::qt
