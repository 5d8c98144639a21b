/*
 * Decides what a page may do, from its window's label, the command it calls and the URL it wants
 * to fetch. Commands go through a list of known modules, then the window patterns, then an exact
 * grant table, and come out as an operation code or a refusal text. URLs are parsed with libcurl
 * and must match one of two configured hosts together with that host's path prefix. Whatever is
 * not granted explicitly is refused.
 */
#include "app/capability.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <memory>
#include <utility>

namespace farlin_remote_lib::capability {
namespace {

constexpr std::array<std::string_view, 3> kWindowPatterns = {"main", "accept-*", "viewer-*"};

// Modules of the framework's page interface: their commands are known, and
// closed unless granted below.
constexpr std::array<std::string_view, 14> kModules = {"app",   "event",    "http",    "image",    "menu",
                                                       "notification", "path", "resources", "tray", "webview",
                                                       "window", "autostart", "process", "updater"};

// Keys are the command without its "plugin:" prefix and are compared exactly, including case. A
// new entry also needs its module in kModules, or the call is refused before this table is read.
constexpr std::pair<std::string_view, FrameworkOp> kGrants[] = {
    {"window|close", FrameworkOp::WindowClose},
    {"window|set_title", FrameworkOp::WindowSetTitle},
    {"window|set_size", FrameworkOp::WindowSetSize},
    {"window|set_focus", FrameworkOp::WindowSetFocus},
    {"window|is_fullscreen", FrameworkOp::WindowIsFullscreen},
    {"window|set_fullscreen", FrameworkOp::WindowSetFullscreen},
    {"event|listen", FrameworkOp::EventListen},
    {"event|unlisten", FrameworkOp::EventUnlisten},
    {"notification|is_permission_granted", FrameworkOp::NotificationIsGranted},
    {"notification|request_permission", FrameworkOp::NotificationRequest},
    {"notification|notify", FrameworkOp::NotificationNotify},
    {"http|fetch", FrameworkOp::HttpFetch},
    {"http|fetch_cancel", FrameworkOp::HttpFetchCancel},
};

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Only the haystack is lowered, so the needle must be given in lower case.
bool contains_ci(std::string_view hay, std::string_view needle) {
  return lower(hay).find(needle) != std::string::npos;
}

struct UrlFree {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct CurlStr {
  void operator()(char* s) const { curl_free(s); }
};
using Part = std::unique_ptr<char, CurlStr>;

// An absent part and a failed read both give an empty pointer. The caller decides what that means:
// a missing scheme refuses the URL, a missing user is what it wants.
Part part(CURLU* u, CURLUPart which) {
  char* out = nullptr;
  if (curl_url_get(u, which, &out, 0) != CURLUE_OK) return Part{};
  return Part{out};
}

// Finds "." and ".." segments, also when their dots are percent-encoded: in "/api/%2E%2e/x" the
// second segment decodes to ".." and the answer is true, while ".hidden" is an ordinary name.
bool dot_segment(std::string_view path) {
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string seg = lower(path.substr(start, end - start));
    for (std::size_t at; (at = seg.find("%2e")) != std::string::npos;) seg.replace(at, 3, ".");
    if (seg == "." || seg == "..") return true;
    start = end + 1;
  }
  return false;
}

}  // namespace

// The whole label must match, and a star may stand for nothing, so "viewer-*" accepts "viewer-".
bool label_matches(std::string_view pattern, std::string_view label) {
  // Iterative glob with one star-backtrack point.
  std::size_t p = 0, l = 0, star = std::string_view::npos, mark = 0;
  while (l < label.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = l;
    } else if (p < pattern.size() && pattern[p] == label[l]) {
      ++p;
      ++l;
    } else if (star != std::string_view::npos) {
      // On a mismatch the last star takes one more character and matching resumes behind it: "*-b"
      // on "a-b-b" first stops at the second dash, then succeeds with the star covering "a-b".
      p = star + 1;
      l = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

bool window_granted(std::string_view label) {
  return std::any_of(kWindowPatterns.begin(), kWindowPatterns.end(),
                     [&](std::string_view p) { return label_matches(p, label); });
}

std::expected<FrameworkOp, std::string> check_framework_call(std::string_view label, std::string_view key) {
  auto refused = [&](std::string_view why) { return std::unexpected("Command " + std::string(key) + " " + std::string(why)); };
  constexpr std::string_view kPrefix = "plugin:";
  if (!key.starts_with(kPrefix)) return refused("not found");
  std::string_view rest = key.substr(kPrefix.size());
  auto bar = rest.find('|');
  // Both the module and the command name must be non-empty.
  if (bar == std::string_view::npos || bar == 0 || bar + 1 == rest.size()) return refused("not found");
  std::string_view module = rest.substr(0, bar);
  // The module is tested before the window, so an unknown module reads "not found" from any
  // window. "plugin:window|hide" from "main" gets past both tests and fails at the grants with
  // "not allowed by ACL".
  if (std::find(kModules.begin(), kModules.end(), module) == kModules.end()) return refused("not found");
  if (!window_granted(label)) return refused("not allowed by ACL");
  for (const auto& [name, op] : kGrants)
    if (name == rest) return op;
  return refused("not allowed by ACL");
}

std::expected<void, std::string> check_http_url(std::string_view url, const HttpScope& scope) {
  auto refused = [&] { return std::unexpected("url not allowed on the configured scope: " + std::string(url)); };
  // Backslashes and encoded slashes read differently in different parsers.
  if (url.find('\\') != std::string_view::npos || contains_ci(url, "%5c")) return refused();
  std::unique_ptr<CURLU, UrlFree> u(curl_url());
  if (!u) return refused();
  const std::string text(url);
  // Without CURLU_PATH_AS_IS libcurl would resolve dot segments while parsing, and dot_segment
  // below would have nothing left to find.
  if (curl_url_set(u.get(), CURLUPART_URL, text.c_str(), CURLU_PATH_AS_IS) != CURLUE_OK) return refused();
  Part scheme = part(u.get(), CURLUPART_SCHEME);
  if (!scheme || lower(scheme.get()) != "https") return refused();
  if (part(u.get(), CURLUPART_USER) || part(u.get(), CURLUPART_PASSWORD) || part(u.get(), CURLUPART_OPTIONS))
    return refused();
  // A URL without a port passes, since libcurl reports none unless it is written out.
  if (Part port = part(u.get(), CURLUPART_PORT); port && std::string_view(port.get()) != "443") return refused();
  Part host = part(u.get(), CURLUPART_HOST);
  Part path = part(u.get(), CURLUPART_PATH);
  if (!host || !path) return refused();
  std::string h = lower(host.get());
  std::string_view p = path.get();
  if (contains_ci(p, "%2f") || dot_segment(p)) return refused();
  std::string_view prefix;
  // The host picks the prefix, so one server's path is not accepted on the other. If both hosts
  // are equal, the first branch wins.
  if (h == lower(scope.server_host)) prefix = "/api/";
  else if (h == lower(scope.server2_host)) prefix = "/remote/api/";
  else return refused();
  // The prefix ends in a slash, so "/api" and "/apix" are both refused while "/api/x" passes.
  if (!p.starts_with(prefix)) return refused();
  return {};
}

}  // namespace farlin_remote_lib::capability
