// Answering a page request from the page table: the request path to an
// entry (with the fall-backs), the file's bytes, its content type, and for
// HTML pages the policy as the first element of the head. No Qt here.
#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "app/pages/table.hpp"

namespace farlin_remote_lib::pages {

// The entry for a request path: percent-decoded, query and fragment
// dropped, one trailing "/" and one leading "/" removed, "" standing for
// index.html; then the key, key + ".html", key + "/index.html" and
// index.html in this order. Each miss is told to `miss` (logged at debug).
// None only for a table without index.html.
const PageEntry* find_page(std::span<const PageEntry> table, std::string_view request_path,
                           const std::function<void(std::string_view)>& miss = {});

// By the bytes' signature first (PNG, WebAssembly), else by the extension.
std::string content_type(std::string_view key, std::string_view bytes);

// The brotli bytes of an entry decompressed; none when they do not decode to
// the recorded length.
std::optional<std::string> decompress(const PageEntry& entry);

// `html` with <meta http-equiv="Content-Security-Policy" content=policy> as
// the first element of its head (of the document when it has no head).
std::string with_policy(std::string_view html, std::string_view policy);

struct Asset {
  std::string key;
  std::string content_type;
  std::string body;
};

// The whole answer: the HTML pages carry `policy`, other files none.
std::optional<Asset> serve_page(std::span<const PageEntry> table, std::string_view request_path,
                                std::string_view policy,
                                const std::function<void(std::string_view)>& miss = {});

}  // namespace farlin_remote_lib::pages
