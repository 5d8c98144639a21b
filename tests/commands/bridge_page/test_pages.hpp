// Serves the bridge's test page on the app's own origin (farlin://app) in
// place of the program's page table: the test page and its script from this
// folder's resources, Qt's channel script from Qt's.
#pragma once

#include <QBuffer>
#include <QFile>
#include <QWebEngineProfile>
#include <QWebEngineUrlRequestJob>
#include <QWebEngineUrlSchemeHandler>

namespace tqv_test {

class TestPages final : public QWebEngineUrlSchemeHandler {
 public:
  using QWebEngineUrlSchemeHandler::QWebEngineUrlSchemeHandler;
  void requestStarted(QWebEngineUrlRequestJob* job) override {
    const QString path = job->requestUrl().path();
    const QString file = path == "/qwebchannel.js" ? QStringLiteral(":/qtwebchannel/qwebchannel.js")
                                                   : QStringLiteral(":/pages") + path;
    QFile f(file);
    if (job->requestUrl().host() != "app" || path.contains("..") || !f.open(QIODevice::ReadOnly)) {
      job->fail(QWebEngineUrlRequestJob::UrlNotFound);
      return;
    }
    auto* buffer = new QBuffer(job);
    buffer->setData(f.readAll());
    buffer->open(QIODevice::ReadOnly);
    job->reply(path.endsWith(".html") ? "text/html" : "text/javascript", buffer);
  }
};

// Puts the test pages in place of the program's in the window's profile.
inline void serve_test_pages(QWebEngineProfile* profile) {
  profile->removeUrlScheme("farlin");
  profile->installUrlSchemeHandler("farlin", new TestPages(profile));
}

}  // namespace tqv_test
