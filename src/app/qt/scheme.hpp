// The pages' origin farlin://app, served from files embedded in the program.
#pragma once

#include <QWebEngineUrlSchemeHandler>

namespace farlin_remote_lib::qt {

inline constexpr char kScheme[] = "farlin";
inline constexpr char kHost[] = "app";

// Before QApplication exists: a secure, CORS-enabled scheme with a host.
void register_scheme();

class PageSchemeHandler final : public QWebEngineUrlSchemeHandler {
 public:
  using QWebEngineUrlSchemeHandler::QWebEngineUrlSchemeHandler;
  void requestStarted(QWebEngineUrlRequestJob* job) override;
};

// The embedded file for a request path under the fall-back rules: the path,
// then ".html", then "/index.html", then index.html. Empty for none.
QString resolve_page(const QString& path);

}  // namespace farlin_remote_lib::qt
