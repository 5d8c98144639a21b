/*
 * Turns a request path into a finished page answer from a table of brotli-compressed files. The
 * path is cut, decoded and tried under several keys; the entry found is decompressed, typed and,
 * if it is HTML, given the policy. The table is only read, and entries are passed as pointers into
 * it, so it must outlive their use. Its entries must be sorted by path for the binary search to
 * work.
 */
#include "app/pages/lookup.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <cctype>

namespace farlin_remote_lib::pages {
namespace {

int hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes in a single pass: "%41" becomes "A", while "%2541" becomes "%41" and stays so. An
// incomplete or invalid escape such as "%4" or "%zz" is kept as written.
std::string percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      int hi = hex(s[i + 1]), lo = hex(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

// lower_bound gives the first path not less than the key, which may be a different one, hence the
// comparison for equality.
const PageEntry* exact(std::span<const PageEntry> table, std::string_view key) {
  auto it = std::lower_bound(table.begin(), table.end(), key,
                             [](const PageEntry& e, std::string_view k) { return e.path < k; });
  if (it != table.end() && it->path == key) return &*it;
  return nullptr;
}

// Only the text is lower-cased, so the suffix must be given in lower case.
bool ends_with_ci(std::string_view s, std::string_view suffix) {
  if (s.size() < suffix.size()) return false;
  return std::equal(suffix.begin(), suffix.end(), s.end() - suffix.size(),
                    [](char want, char c) { return std::tolower(static_cast<unsigned char>(c)) == want; });
}

}  // namespace

const PageEntry* find_page(std::span<const PageEntry> table, std::string_view request_path,
                           const std::function<void(std::string_view)>& miss) {
  // The query is no part of the file's name (accept.html?session=...).
  if (auto cut = request_path.find_first_of("?#"); cut != std::string_view::npos)
    request_path = request_path.substr(0, cut);
  // Decoded after the query is cut off, so an encoded "%3F" stays part of the name instead of
  // starting a query.
  std::string path = percent_decode(request_path);
  if (!path.empty() && path.back() == '/') path.pop_back();
  std::string key = !path.empty() && path.front() == '/' ? path.substr(1) : path;
  if (key.empty()) key = "index.html";
  // "/docs/" is tried as "docs", "docs.html", "docs/index.html" and last "index.html", so an
  // unknown path ends at the start page.
  const std::string tries[] = {key, key + ".html", key + "/index.html", "index.html"};
  for (const std::string& k : tries) {
    if (const PageEntry* e = exact(table, k)) return e;
    if (miss) miss(k);
  }
  return nullptr;
}

std::string content_type(std::string_view key, std::string_view bytes) {
  static constexpr std::string_view kPng = "\x89PNG\r\n\x1a\n";
  // The length is given because the signature begins with a zero byte; as a plain C string it
  // would be empty and match every file.
  static constexpr std::string_view kWasm{"\0asm", 4};
  if (bytes.starts_with(kPng)) return "image/png";
  if (bytes.starts_with(kWasm)) return "application/wasm";
  // The pages are UTF-8; the charset is named here since the policy placed
  // before the charset meta pushes that past the bytes a browser sniffs.
  if (ends_with_ci(key, ".html")) return "text/html; charset=utf-8";
  if (ends_with_ci(key, ".js")) return "text/javascript; charset=utf-8";
  if (ends_with_ci(key, ".css")) return "text/css; charset=utf-8";
  if (ends_with_ci(key, ".json")) return "application/json";
  if (ends_with_ci(key, ".svg")) return "image/svg+xml";
  if (ends_with_ci(key, ".png")) return "image/png";
  if (ends_with_ci(key, ".wasm")) return "application/wasm";
  return "application/octet-stream";
}

std::optional<std::string> decompress(const PageEntry& entry) {
  // The buffer has exactly the recorded length, so a longer result fails in the decoder. A shorter
  // one succeeds there and is caught by comparing size, which the decoder sets to the bytes
  // written.
  std::string out(entry.original, '\0');
  std::size_t size = out.size();
  // A zero-length buffer still needs a valid pointer for the decoder.
  uint8_t dummy = 0;
  uint8_t* dst = out.empty() ? &dummy : reinterpret_cast<uint8_t*>(out.data());
  if (BrotliDecoderDecompress(entry.size, entry.data, &size, dst) != BROTLI_DECODER_RESULT_SUCCESS) return std::nullopt;
  if (size != entry.original) return std::nullopt;
  return out;
}

std::string with_policy(std::string_view html, std::string_view policy) {
  std::string meta = "<meta http-equiv=\"Content-Security-Policy\" content=\"";
  // Escaped because the policy stands inside a double-quoted attribute, which a bare quote would
  // end.
  for (char c : policy) {
    if (c == '"') meta += "&quot;";
    else if (c == '&') meta += "&amp;";
    else meta += c;
  }
  meta += "\">";
  // After the opening <head ...>: "<head" followed by ">" or white space, so
  // "<header" never matches.
  std::size_t at = std::string_view::npos;
  // For "<header><head>" the first hit is followed by "e" and skipped; the second is followed by
  // ">" and sets the insertion point just behind it.
  for (std::size_t pos = 0; (pos = html.find("<head", pos)) != std::string_view::npos; pos += 5) {
    char next = pos + 5 < html.size() ? html[pos + 5] : '\0';
    if (next == '>' || next == ' ' || next == '\t' || next == '\n' || next == '\r') {
      at = html.find('>', pos);
      if (at != std::string_view::npos) ++at;
      break;
    }
  }
  // Reached without a head, or with one that is never closed; the policy then goes in front of the
  // whole text.
  if (at == std::string_view::npos) at = 0;
  std::string out;
  out.reserve(html.size() + meta.size());
  out.append(html.substr(0, at)).append(meta).append(html.substr(at));
  return out;
}

std::optional<Asset> serve_page(std::span<const PageEntry> table, std::string_view request_path,
                                std::string_view policy, const std::function<void(std::string_view)>& miss) {
  const PageEntry* e = find_page(table, request_path, miss);
  if (!e) return std::nullopt;
  auto bytes = decompress(*e);
  if (!bytes) return std::nullopt;
  // The type comes from the entry's own path, so a request for a missing "/x.js" that falls back
  // to index.html is served as HTML. Braces evaluate from left to right, so content_type reads the
  // bytes before they are moved.
  Asset a{std::string(e->path), content_type(e->path, *bytes), std::move(*bytes)};
  if (a.content_type.starts_with("text/html")) a.body = with_policy(a.body, policy);
  return a;
}

}  // namespace farlin_remote_lib::pages
