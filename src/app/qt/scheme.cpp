/*
 * Registers the page scheme with WebEngine and answers its requests from data held in memory. A
 * request passes the host check, then takes one of two paths: Qt's channel script comes from a Qt
 * resource, and other paths go to the embedded page table with a policy built for that request.
 * Both paths end in one reply; a failed lookup ends the job with an error instead. The window icon
 * draws on the same page table.
 */
#include "app/qt/scheme.hpp"

#include <algorithm>

#include <QBuffer>
#include <QPixmap>
#include <QFile>
#include <QUrl>
#include <QWebEngineUrlRequestJob>
#include <QWebEngineUrlScheme>

#include "app/context.hpp"
#include "app/pages/lookup.hpp"
#include "app/pages/policy.hpp"
#include "log/log.hpp"

namespace farlin_remote_lib::qt {

void register_scheme() {
  QWebEngineUrlScheme scheme(kScheme);
  scheme.setSyntax(QWebEngineUrlScheme::Syntax::Host);
  scheme.setFlags(QWebEngineUrlScheme::SecureScheme | QWebEngineUrlScheme::CorsEnabled |
                  QWebEngineUrlScheme::LocalAccessAllowed);
  QWebEngineUrlScheme::registerScheme(scheme);
}

std::string page_policy(const std::vector<std::string>& signal_urls) {
  const auto& c = app_context::context();
  pages::PolicyInput in{c.server_host, c.server2_host, pages::script_hashes(), signal_urls};
  return pages::content_policy(in);
}

// Each size that is found and decodes joins the one fallback icon; if neither does, the fallback
// stays a null icon.
QIcon window_icon() {
  QIcon fallback;
  auto table = pages::embedded_pages();
  for (const char* name : {"logo-64.png", "favicon-32.png"}) {
    auto it = std::find_if(table.begin(), table.end(), [&](const pages::PageEntry& e) { return e.path == name; });
    if (it == table.end()) continue;
    if (auto bytes = pages::decompress(*it)) {
      QPixmap pixmap;
      if (pixmap.loadFromData(reinterpret_cast<const uchar*>(bytes->data()), static_cast<uint>(bytes->size()), "PNG"))
        fallback.addPixmap(pixmap);
    }
  }
  return QIcon::fromTheme(QString::fromUtf8(app_context::context().identity.icon_name), fallback);
}

PageSchemeHandler::PageSchemeHandler(SignalUrls signal_urls, QObject* parent)
    : QWebEngineUrlSchemeHandler(parent), signal_urls_(std::move(signal_urls)) {}

void PageSchemeHandler::requestStarted(QWebEngineUrlRequestJob* job) {
  const QUrl url = job->requestUrl();
  if (url.host() != kHost) {
    job->fail(QWebEngineUrlRequestJob::UrlInvalid);
    return;
  }
  // Percent escapes stay as they are: "/a%20b" is looked up with "%20", not a space.
  const std::string path = url.path(QUrl::FullyEncoded).toStdString();
  QByteArray type, body;
  if (path == "/qwebchannel.js") {
    // Qt's channel script is part of Qt's own library, not of the page
    // build; it is served on the same origin, so 'self' admits it.
    QFile file(QStringLiteral(":/qtwebchannel/qwebchannel.js"));
    if (!file.open(QIODevice::ReadOnly)) {
      job->fail(QWebEngineUrlRequestJob::UrlNotFound);
      return;
    }
    type = "text/javascript; charset=utf-8";
    body = file.readAll();
  } else {
    // Calling an empty std::function would throw, so without a source the list is empty.
    std::string policy = page_policy(signal_urls_ ? signal_urls_() : std::vector<std::string>{});
    auto miss = [](std::string_view key) { TQV_DEBUG("app", "strona {} nie istnieje", key); };
    auto asset = pages::serve_page(pages::embedded_pages(), path, policy, miss);
    if (!asset) {
      job->fail(QWebEngineUrlRequestJob::UrlNotFound);
      return;
    }
    type = QByteArray::fromStdString(asset->content_type);
    body = QByteArray::fromStdString(asset->body);
  }
  // The job reads the buffer after this method returns, so the job owns it and both go together.
  // The data is set before opening, as QBuffer ignores setData while open.
  auto* buffer = new QBuffer(job);
  buffer->setData(body);
  buffer->open(QIODevice::ReadOnly);
  job->reply(type, buffer);
}

}  // namespace farlin_remote_lib::qt
