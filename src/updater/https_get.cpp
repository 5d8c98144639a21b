/*
 * Runs one libcurl transfer on the calling thread and turns its outcome into a result or an error
 * text. https_get sets up the handle, perform drives it, and libcurl calls on_write and
 * on_progress from inside that loop. They share one Transfer: on_write collects the body and
 * enforces the size limits, on_progress watches for silence and the stop flag, and either leaves
 * its reason in fault before stopping. Afterwards https_get looks at that reason first, then at
 * curl's code, then at status and length.
 */
#include "updater/https_get.hpp"

#include <curl/curl.h>

#include <cctype>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "updater/quit.hpp"

namespace farlin_remote_lib::updater {

namespace {

// call_once makes threads that arrive together wait until the first has finished curl_global_init,
// which must come before the first handle is made.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct MultiDeleter {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};
constexpr std::string_view kStopped = "przerwane: program się zamyka";
// How often a quiet transfer looks at the stop flag.
constexpr int kStopPollMs = 100;

using Clock = std::chrono::steady_clock;

struct Transfer {
  const GetOptions* options;
  const PieceFn* on_piece;
  CURL* curl;
  GetResult result;
  std::uint64_t received = 0;
  Clock::time_point last_byte;
  std::string fault;  // why a callback stopped the transfer
};

std::optional<std::uint64_t> content_length(CURL* curl) {
  curl_off_t len = -1;
  if (curl_easy_getinfo(curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &len) != CURLE_OK || len < 0) return std::nullopt;
  return static_cast<std::uint64_t>(len);
}

// The limits are checked before the piece is stored, so the body never outgrows them: with
// max_bytes 1,048,576, 1,048,000 bytes received and a piece of 1,000, the sum 1,049,000 is
// refused. Returning CURL_WRITEFUNC_ERROR ends the transfer, and fault tells https_get why.
std::size_t on_write(char* data, std::size_t, std::size_t n, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  t.last_byte = Clock::now();
  const auto& o = *t.options;
  auto length = content_length(t.curl);
  // An announced length over the limit ends the transfer at the first piece, instead of after
  // max_bytes have been downloaded.
  if (length && *length > o.max_bytes) {
    t.fault = fmt::format("odpowiedź zapowiada {} B, więcej niż dozwolone {} B", *length, o.max_bytes);
    return CURL_WRITEFUNC_ERROR;
  }
  if (t.received + n > o.max_bytes) {
    t.fault = fmt::format("odpowiedź przekracza dozwolone {} B", o.max_bytes);
    return CURL_WRITEFUNC_ERROR;
  }
  if (o.exact_size && t.received + n > *o.exact_size) {
    t.fault = fmt::format("pakiet jest większy niż zapowiedziane {} B", *o.exact_size);
    return CURL_WRITEFUNC_ERROR;
  }
  // Reserve once for an announced length, so that a large package is never
  // copied while it grows.
  if (t.received == 0 && t.result.body.empty()) {
    auto want = o.exact_size ? o.exact_size : length;
    if (want && *want <= o.max_bytes) t.result.body.reserve(*want);
  }
  t.result.body.insert(t.result.body.end(), reinterpret_cast<const std::uint8_t*>(data),
                       reinterpret_cast<const std::uint8_t*>(data) + n);
  t.received += n;
  if (*t.on_piece) (*t.on_piece)(std::span(reinterpret_cast<const std::uint8_t*>(data), n), length);
  return n;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto& t = *static_cast<Transfer*>(user);
  if (quitting()) {
    t.fault = std::string(kStopped);
    return 1;
  }
  // last_byte starts when the Transfer is made, so connecting counts as silence too. The text
  // names the limit, not the measured time.
  if (Clock::now() - t.last_byte > t.options->stall) {
    t.fault = fmt::format("brak danych od {} ms", t.options->stall.count());
    return 1;
  }
  return 0;
}

// curl_easy_perform, but woken every kStopPollMs to look at the stop flag:
// a transfer that waits for bytes calls its progress callback only about
// once a second.
CURLcode perform(CURL* c, Transfer& t) {
  std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
  // Without a multi handle the transfer still runs; quitting is then noticed by on_progress alone,
  // at curl's slower pace.
  if (!multi || curl_multi_add_handle(multi.get(), c) != CURLM_OK) return curl_easy_perform(c);
  CURLcode rc = CURLE_OK;
  bool done = false;
  for (int running = 1; running && !done;) {
    if (curl_multi_perform(multi.get(), &running) != CURLM_OK) {
      rc = CURLE_FAILED_INIT;
      break;
    }
    int left = 0;
    while (CURLMsg* m = curl_multi_info_read(multi.get(), &left)) {
      if (m->msg == CURLMSG_DONE && m->easy_handle == c) {
        rc = m->data.result;
        done = true;
      }
    }
    if (done || !running) break;
    if (quitting()) {
      t.fault = std::string(kStopped);
      rc = CURLE_ABORTED_BY_CALLBACK;
      break;
    }
    // Returns early when a socket is ready, so the 100 ms bound only the wait of a quiet transfer.
    curl_multi_poll(multi.get(), nullptr, 0, kStopPollMs, nullptr);
  }
  // The easy handle outlives this loop, as https_get still asks it for status and length, so it
  // must leave the multi handle before that is destroyed.
  curl_multi_remove_handle(multi.get(), c);
  return rc;
}

}  // namespace

// The scheme matches in any letter case. A host counts as present when the next character is
// neither '/' nor ':'; the rest of the address is left to curl.
bool is_https_url(std::string_view url) {
  constexpr std::string_view kScheme = "https://";
  if (url.size() <= kScheme.size()) return false;
  for (std::size_t i = 0; i < kScheme.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(url[i])) != kScheme[i]) return false;
  auto rest = url.substr(kScheme.size());
  return !rest.empty() && rest.front() != '/' && rest.front() != ':';
}

std::expected<GetResult, std::string> https_get(const std::string& url, const GetOptions& options,
                                                const PieceFn& on_piece) {
  if (!is_https_url(url)) return std::unexpected(fmt::format("adres {} nie używa https", url));
  if (quitting()) return std::unexpected(fmt::format("{}: {}", url, kStopped));
  global_init();
  std::unique_ptr<CURL, EasyDeleter> curl(curl_easy_init());
  if (!curl) return std::unexpected("nie udało się przygotować klienta HTTP");
  // Holds plain pointers to the options, the callback and the handle; they stay valid because
  // perform returns before any of them goes away.
  Transfer t{&options, &on_piece, curl.get(), {}, 0, Clock::now(), {}};
  char errbuf[CURL_ERROR_SIZE] = {};
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 5L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(c, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  if (options.ca_file) curl_easy_setopt(c, CURLOPT_CAINFO, options.ca_file->c_str());
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  // Larger pieces: fewer callbacks and progress events for a big package.
  curl_easy_setopt(c, CURLOPT_BUFFERSIZE, 256L * 1024);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connect.count()));
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(options.total.count()));
  // With this on, curl itself fails for statuses from 400 up; a 304 still arrives as success and
  // is refused by the range check below.
  curl_easy_setopt(c, CURLOPT_FAILONERROR, options.any_status ? 0L : 1L);
  curl_easy_setopt(c, CURLOPT_USERAGENT, "farlin-remote-updater");
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_write);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);

  CURLcode rc = perform(c, t);
  if (rc != CURLE_OK) {
    if (!t.fault.empty()) return std::unexpected(fmt::format("{}: {}", url, t.fault));
    if (rc == CURLE_HTTP_RETURNED_ERROR) {
      long code = 0;
      curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &code);
      return std::unexpected(fmt::format("{}: serwer odpowiedział HTTP {}", url, code));
    }
    if (rc == CURLE_UNSUPPORTED_PROTOCOL)
      return std::unexpected(fmt::format("{}: przekierowanie poza https odrzucone", url));
    std::string why = errbuf[0] ? std::string(errbuf) : curl_easy_strerror(rc);
    return std::unexpected(fmt::format("{}: {}", url, why));
  }
  long code = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &code);
  t.result.status = code;
  if (!options.any_status && (code < 200 || code > 299)) return std::unexpected(fmt::format("{}: serwer odpowiedział HTTP {}", url, code));
  // on_write has already refused a body that is too long, so what this catches is a short one: 900
  // bytes against an exact_size of 1,000.
  if (options.exact_size && t.received != *options.exact_size)
    return std::unexpected(
        fmt::format("{}: pakiet ma {} B zamiast zapowiedzianych {} B", url, t.received, *options.exact_size));
  if (auto length = content_length(c); length && *length != t.received)
    return std::unexpected(fmt::format("{}: odpowiedź urwana po {} z {} B", url, t.received, *length));
  char* type = nullptr;
  if (curl_easy_getinfo(c, CURLINFO_CONTENT_TYPE, &type) == CURLE_OK && type) t.result.content_type = type;
  // The result is a member, not a local variable, so without the move the whole body would be
  // copied.
  return std::move(t.result);
}

}  // namespace farlin_remote_lib::updater
