/*
 * Runs one blocking HTTPS request through libcurl and gives back the response or a short error
 * text. The address, the method and the headers are checked before a handle is created; callbacks
 * then collect headers and body into a Transfer on the stack. The public entry wraps this work and
 * reports each outcome to a log shared by the process, which keeps the last error per origin. An
 * HTTP error status such as 404 is still a response, not a failure.
 */
#include "app/http_pass.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <map>
#include <memory>
#include <mutex>

#include "log/log.hpp"

namespace farlin_remote_lib::http_pass {
namespace {

// Compared exactly, so "get" in lower case is refused as a bad method.
constexpr std::array<std::string_view, 5> kMethods = {"GET", "POST", "PUT", "PATCH", "DELETE"};

bool token(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_';
  });
}

// A line break would let a value start another header line, and a zero byte would cut the line
// short, since curl takes it as a C string.
bool header_value(std::string_view s) {
  return std::none_of(s.begin(), s.end(), [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
}

struct Transfer {
  Response response;
  std::uint64_t max_body;
  bool too_large = false;
};

// Returning fewer bytes than offered makes curl abort the transfer. With the default limit of
// 8388608 and 8388600 bytes stored, a chunk of 8 still fits and one of 9 sets too_large.
size_t on_body(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  if (t->response.body.size() + len > t->max_body) {
    t->too_large = true;
    return 0;
  }
  t->response.body.append(data, len);
  return len;
}

// Called once for each header line, including the status line and the blank line at the end;
// neither normally has a colon, so they are not stored. Repeated names stay separate entries in
// the order received.
size_t on_header(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) t->response.headers.clear();  // a new response (100 Continue)
  auto colon = line.find(':');
  if (colon != std::string_view::npos) {
    std::string name(line.substr(0, colon));
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' ')) value.remove_suffix(1);
    t->response.headers.emplace_back(std::move(name), std::string(value));
  }
  return size * n;
}

struct EasyFree {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct ListFree {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct UrlFree {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

// The last failure logged for each host. Pages poll (the account server
// every 30 s): the same failure again says nothing new.
class FailureLog {
 public:
  void failed(const std::string& host, const std::string& error) {
    {
      std::lock_guard lock(mutex_);
      // try_emplace leaves an existing entry alone, so the old error can be compared. An equal one
      // returns silently; a different one is stored and logged after the lock is released.
      auto [it, fresh] = last_.try_emplace(host, error);
      if (!fresh && it->second == error) return;
      it->second = error;
    }
    TQV_WARN("app", "http: {}: {}", host, error);
  }
  // Forgetting the host makes its next failure count as new, even with the same text as before.
  void succeeded(const std::string& host) {
    std::lock_guard lock(mutex_);
    last_.erase(host);
  }

 private:
  std::mutex mutex_;
  std::map<std::string, std::string> last_;
};

FailureLog& failure_log() {
  static auto* log = new FailureLog();  // never destroyed: blocking-pool threads may outlive statics
  return *log;
}

// "https://host[:port]" of a URL, the key of the failure log.
std::string origin_of(const std::string& url) {
  const auto scheme = url.find("://");
  if (scheme == std::string::npos) return url.substr(0, 64);
  const auto end = url.find_first_of("/?#", scheme + 3);
  return url.substr(0, end);
}

std::expected<Response, std::string> perform(const Request& request, const capability::HttpScope& scope,
                                             const Options& options);

}  // namespace

// Refusals by the checks are logged like transfer failures, since both come back as the error of
// perform.
std::expected<Response, std::string> fetch(const Request& request, const capability::HttpScope& scope,
                                           const Options& options) {
  auto result = perform(request, scope, options);
  const std::string origin = origin_of(request.url);
  if (result) failure_log().succeeded(origin);
  else failure_log().failed(origin, result.error());
  return result;
}

namespace {

std::expected<Response, std::string> perform(const Request& request, const capability::HttpScope& scope,
                                             const Options& options) {
  // Must stay ahead of everything else, so that a URL outside the scope never reaches a curl
  // handle.
  if (auto ok = capability::check_http_url(request.url, scope); !ok) return std::unexpected(ok.error());
  if (std::find(kMethods.begin(), kMethods.end(), request.method) == kMethods.end())
    return std::unexpected(std::string("bad method"));
  std::unique_ptr<curl_slist, ListFree> headers;
  for (const auto& [name, value] : request.headers) {
    if (!token(name) || !header_value(value)) return std::unexpected(std::string("bad header"));
    std::string line = name + ": " + value;
    // On failure curl returns null and leaves the old list intact, so the owner lets go of it only
    // after success. Releasing earlier would leak the list, and resetting without releasing would
    // free nodes still in use.
    curl_slist* next = curl_slist_append(headers.get(), line.c_str());
    if (!next) return std::unexpected(std::string("out of memory"));
    (void)headers.release();
    headers.reset(next);
  }

  // The URL is sent exactly as the scope check parsed it.
  std::unique_ptr<CURLU, UrlFree> url(curl_url());
  // CURLU_PATH_AS_IS keeps curl from folding dot segments, so the path stays the one that was
  // checked.
  if (!url || curl_url_set(url.get(), CURLUPART_URL, request.url.c_str(), CURLU_PATH_AS_IS) != CURLUE_OK)
    return std::unexpected(std::string("bad url"));
  std::unique_ptr<CURL, EasyFree> easy(curl_easy_init());
  if (!easy) return std::unexpected(std::string("out of memory"));
  CURL* c = easy.get();
  Transfer t{{}, options.max_body};
  // Curl keeps pointers to the URL object, the header list and the Transfer without copying them,
  // so they must live until the transfer has ended.
  curl_easy_setopt(c, CURLOPT_CURLU, url.get());
  curl_easy_setopt(c, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
  // A redirect comes back to the caller as an ordinary 3xx response; following it would lead to an
  // address that was never checked.
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  // Keeps curl from using signals for timeouts, which is needed when transfers run on several
  // threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connect.count()));
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(options.total.count()));
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  if (options.extra_ca) curl_easy_setopt(c, CURLOPT_CAINFO, options.extra_ca->c_str());
  std::unique_ptr<curl_slist, ListFree> connect_to;
  if (options.resolve) {
    // host:443 is reached at the given loopback address and port.
    std::string entry = "::" + options.resolve->first + ":" + std::to_string(options.resolve->second);
    connect_to.reset(curl_slist_append(nullptr, entry.c_str()));
    curl_easy_setopt(c, CURLOPT_CONNECT_TO, connect_to.get());
  }
  if (request.method == "GET") {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  } else {
    // Replaces just the method word; the body options below make curl send data. A DELETE with an
    // empty body sends none, while an empty POST, PUT or PATCH still goes out with length zero.
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    if (!request.body.empty() || request.method != "DELETE") {
      // The body is not copied, so the request must outlive the transfer. The explicit size lets
      // it contain zero bytes.
      curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body.data());
      curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    }
  }
  CURLcode rc = curl_easy_perform(c);
  // Asked before the result code, because the abort from on_body would otherwise show up as a
  // general write error.
  if (t.too_large) return std::unexpected(std::string("response too large"));
  if (rc != CURLE_OK) return std::unexpected(std::string(curl_easy_strerror(rc)));
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &t.response.status);
  return std::move(t.response);
}

}  // namespace

}  // namespace farlin_remote_lib::http_pass
