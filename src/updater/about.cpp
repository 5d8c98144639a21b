/*
 * Gathers the facts of the About view: os-release text is read as raw bytes, made valid UTF-8,
 * searched for PRETTY_NAME, unquoted and trimmed, with kOsFallback where a step yields nothing.
 * about_probe makes these blocking reads; about_info awaits it on the blocking pool and adds
 * version, build date and target itself. Nothing is cached, so each call reads the file again.
 */
#include "updater/about.hpp"

#include <fstream>
#include <iterator>

#include "async/runtime.hpp"
#include "updater/text_decode.hpp"

namespace farlin_remote_lib::updater {

namespace {

// The code point at s[i] and its length; a lone byte for anything else.
std::pair<char32_t, std::size_t> code_point(std::string_view s, std::size_t i) {
  auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) return {c, 1};
  std::size_t n = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
  if (i + n > s.size()) return {0xFFFD, 1};
  // 0x7F >> n leaves the payload bits of the lead byte, and each following byte adds six more. C2
  // A0 gives 0x02, then 0x02 << 6 | 0x20 = 0xA0, the no-break space.
  char32_t cp = c & (0x7F >> n);
  for (std::size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return {cp, n};
}

bool white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// The start of the last code point before `end`.
std::size_t previous(std::string_view s, std::size_t end) {
  // end must be above 0. The loop steps back over at most three continuation bytes, the longest
  // tail of a UTF-8 sequence: for E3 80 80 and end 3, i goes from 2 to 0.
  std::size_t i = end - 1;
  while (i > 0 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80 && end - i < 4) --i;
  return i;
}

// One value of an os-release line: quotes removed and backslash escapes
// resolved the way a shell assignment reads them.
std::string unquote(std::string_view v) {
  std::string out;
  // The open quote, or 0 outside quotes. Quoted and bare stretches join without a gap, so 'a'"b"
  // gives ab; a quote left open runs to the end of the value.
  char quote = 0;
  for (std::size_t i = 0; i < v.size(); ++i) {
    char c = v[i];
    if (quote == '\'') {
      if (c == '\'') quote = 0;
      else out += c;
    } else if (quote == '"') {
      if (c == '"') quote = 0;
      else if (c == '\\' && i + 1 < v.size() && std::string_view("$\"\\`").find(v[i + 1]) != std::string_view::npos)
        out += v[++i];
      else out += c;
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '\\' && i + 1 < v.size()) {
      out += v[++i];
    } else {
      out += c;
    }
  }
  return out;
}

std::optional<std::string> read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

std::string trim_white_space(std::string_view s) {
  std::size_t b = 0, e = s.size();
  while (b < e) {
    auto [cp, n] = code_point(s, b);
    if (!white_space(cp)) break;
    b += n;
  }
  while (e > b) {
    std::size_t p = previous(s, e);
    if (!white_space(code_point(s, p).first)) break;
    e = p;
  }
  return std::string(s.substr(b, e - b));
}

std::optional<std::string> pretty_name(std::string_view text) {
  std::optional<std::string> found;
  std::size_t start = 0;
  while (start <= text.size()) {
    auto nl = text.find('\n', start);
    std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    // size() + 1 ends the loop after a last line without newline; size() would pass the loop test
    // again and again.
    start = nl == std::string_view::npos ? text.size() + 1 : nl + 1;
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    if (line.empty() || line.front() == '#') continue;
    if (!line.starts_with("PRETTY_NAME=")) continue;
    std::string_view v = line.substr(12);
    while (!v.empty() && (v.back() == '\r' || v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
    // Blanks after the closing quote are gone by now; those inside the quotes stay until the
    // caller trims.
    found = unquote(v);  // a later assignment wins, as in a shell
  }
  return found;
}

std::string os_version_from(const std::filesystem::path& primary, const std::filesystem::path& fallback) {
  auto text = read_file(primary);
  // Only a primary file that cannot be opened leads here; one without PRETTY_NAME gives
  // kOsFallback instead.
  if (!text) text = read_file(fallback);
  if (!text) return std::string(kOsFallback);
  auto bytes = std::span(reinterpret_cast<const unsigned char*>(text->data()), text->size());
  auto name = pretty_name(utf8_lossy(bytes));
  if (!name) return std::string(kOsFallback);
  auto trimmed = trim_white_space(*name);
  return trimmed.empty() ? std::string(kOsFallback) : trimmed;
}

std::string os_version() { return os_version_from("/etc/os-release", "/usr/lib/os-release"); }

std::optional<std::string> signer_subject() { return std::nullopt; }

std::pair<std::string, std::optional<std::string>> about_probe() {
  std::string os = os_version();
  auto signer = signer_subject();
  return {std::move(os), std::move(signer)};
}

boost::asio::awaitable<AboutInfo> about_info(AppHandle& app, AboutProbe probe) {
  AboutInfo facts;
  try {
    // app is held by reference across this wait, so the caller must keep the handle alive until
    // the coroutine ends.
    auto probing = tqv_core::async::run_blocking(app.blocking_pool(), std::move(probe));
    auto [os, signer] = co_await std::move(probing);
    facts.os = std::move(os);
    facts.signed_by = std::move(signer);
  } catch (...) {
    facts.os.clear();
    facts.signed_by.reset();
  }
  facts.version = app.version();
  facts.built = std::string(kBuildDate);
  facts.target = std::string(kBuildTarget);
  co_return facts;
}

}  // namespace farlin_remote_lib::updater
