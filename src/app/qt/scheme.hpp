// The pages' origin farlin://app, served from the page table built into the
// program, every HTML page under the content security policy.
#pragma once

#include <QIcon>
#include <QWebEngineUrlSchemeHandler>

#include <functional>
#include <string>
#include <vector>

namespace farlin_remote_lib::qt {

inline constexpr char kScheme[] = "farlin";
inline constexpr char kHost[] = "app";

// Before QApplication exists: a secure, CORS-enabled scheme with a host.
void register_scheme();

class PageSchemeHandler final : public QWebEngineUrlSchemeHandler {
 public:
  // `signal_urls` gives the stored and the effective signalling address at
  // the time of each page request (their origins join connect-src).
  using SignalUrls = std::function<std::vector<std::string>()>;
  PageSchemeHandler(SignalUrls signal_urls, QObject* parent);
  void requestStarted(QWebEngineUrlRequestJob* job) override;

 private:
  SignalUrls signal_urls_;
};

// The theme's icon of the program, else the embedded logo.
QIcon window_icon();

// The policy of the pages now (the build's servers and script hashes plus
// the given signalling addresses).
std::string page_policy(const std::vector<std::string>& signal_urls);

}  // namespace farlin_remote_lib::qt
