// The page look-up against the table of the real page build, and the
// content-type and policy-placement rules on small inputs.
#include "app/pages/lookup.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <algorithm>
#include <string>
#include <vector>

#include "app/pages/table.hpp"

namespace farlin_remote_lib::pages {
namespace {

constexpr std::string_view kPolicy = "default-src 'self'; script-src 'self' 'sha256-x'";
const std::string kMeta = "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'self'; script-src 'self' 'sha256-x'\">";

// The reference outlives the local t, so embedded_pages() has to give a view of lasting storage
// and not a container of its own. Throwing on an unknown path fails the test with the path in the
// message, instead of reading past the end.
const PageEntry& entry(std::string_view path) {
  auto t = embedded_pages();
  auto it = std::find_if(t.begin(), t.end(), [&](const PageEntry& e) { return e.path == path; });
  if (it == t.end()) throw std::runtime_error("no entry " + std::string(path));
  return *it;
}

std::string original(std::string_view path) { return *decompress(entry(path)); }

// The meta element comes right after <head>, before anything else of it.
bool policy_first(const std::string& html) {
  auto head = html.find("<head>");
  // The 6 is the length of "<head>". Equal results from find and rfind mean that the policy occurs
  // once, so a second one added further down is caught too.
  return head != std::string::npos && html.compare(head + 6, kMeta.size(), kMeta) == 0 &&
         html.find("Content-Security-Policy") == html.rfind("Content-Security-Policy");
}

TEST(PageLookup, RequestPathsFindTheirPages) {
  struct Case {
    std::string_view request, key;
  } cases[] = {
      {"/", "index.html"},
      {"", "index.html"},
      {"/index.html", "index.html"},
      {"/viewer", "viewer.html"},           // through ".html"
      {"/viewer/", "viewer.html"},          // one trailing "/" dropped
      {"/%76iewer.html", "viewer.html"},    // percent-decoded
      {"/accept.html?session=s-1&x=%2F", "accept.html"},  // the query takes no part
      {"/viewer.html?target=123456789#frag", "viewer.html"},
      {"/assets/missing-0000.js", "index.html"},  // an unknown script: the last fall-back
      {"/no/such/page", "index.html"},
      {"/favicon-32.png", "favicon-32.png"},
  };
  for (const auto& c : cases) {
    // Unknown paths end at index.html, so with this table even "/no/such/page" gives an entry and
    // not null.
    const PageEntry* e = find_page(embedded_pages(), c.request);
    ASSERT_NE(e, nullptr) << c.request;
    EXPECT_EQ(e->path, c.key) << c.request;
  }
}

TEST(PageLookup, EveryMissIsToldInOrder) {
  std::vector<std::string> misses;
  find_page(embedded_pages(), "/nothing", [&](std::string_view k) { misses.emplace_back(k); });
  // The keys are tried as given, then with ".html", then with "/index.html". The final fall-back
  // to index.html succeeds and so is not told as a miss.
  EXPECT_EQ(misses, (std::vector<std::string>{"nothing", "nothing.html", "nothing/index.html"}));
  misses.clear();
  find_page(embedded_pages(), "/viewer", [&](std::string_view k) { misses.emplace_back(k); });
  // The second key, viewer.html, is found, so the search stops after a single miss.
  EXPECT_EQ(misses, (std::vector<std::string>{"viewer"}));
}

TEST(PageLookup, HtmlPagesCarryThePolicyFirstAndNothingElseDoes) {
  // The missing script belongs here as well: it is answered with index.html, so it must get the
  // HTML type and the policy of that page, not those of a script.
  for (std::string_view req : {"/", "", "/viewer", "/accept.html?session=a", "/assets/missing.js"}) {
    auto a = serve_page(embedded_pages(), req, kPolicy);
    ASSERT_TRUE(a) << req;
    EXPECT_EQ(a->content_type, "text/html; charset=utf-8") << req;
    EXPECT_TRUE(policy_first(a->body)) << req << "\n" << a->body.substr(0, 400);
  }
  for (const PageEntry& e : embedded_pages()) {
    auto a = serve_page(embedded_pages(), "/" + std::string(e.path), kPolicy);
    ASSERT_TRUE(a) << e.path;
    EXPECT_EQ(a->key, e.path);
    // Scripts, styles and images must come out byte for byte as built; an added policy would
    // damage them, and a changed script would no longer match its hash.
    if (!e.path.ends_with(".html")) EXPECT_EQ(a->body, original(e.path)) << e.path << " must carry no policy";
  }
}

TEST(PageLookup, TheTableHoldsTheBuiltPagesCompressed) {
  auto t = embedded_pages();
  EXPECT_TRUE(std::is_sorted(t.begin(), t.end(), [](const PageEntry& a, const PageEntry& b) { return a.path < b.path; }));
  int scripts = 0, sheets = 0;
  for (const PageEntry& e : t) {
    auto bytes = decompress(e);
    ASSERT_TRUE(bytes) << e.path;
    // The stored size is that of the page before compression.
    EXPECT_EQ(bytes->size(), e.original);
    scripts += e.path.ends_with(".js");
    sheets += e.path.ends_with(".css");
  }
  for (std::string_view p : {"index.html", "accept.html", "viewer.html", "favicon-32.png", "logo-64.png", "apple-touch-icon.png"})
    EXPECT_NO_THROW(entry(p)) << p;
  EXPECT_GE(scripts, 4);  // three pages and the shared layer
  EXPECT_GE(sheets, 4);
  // Assets carry the build's content hash in their names.
  for (const PageEntry& e : t)
    if (e.path.starts_with("assets/")) EXPECT_NE(e.path.find('-'), std::string_view::npos) << e.path;
}

TEST(PageLookup, ContentTypeBySignatureThenExtension) {
  const std::string png = "\x89PNG\r\n\x1a\nrest";
  // The length is given because the signature starts with a NUL byte; without it the string would
  // be empty.
  const std::string wasm("\0asm\1\0\0\0", 8);
  struct Case {
    std::string_view key;
    std::string bytes;
    std::string_view type;
  } cases[] = {
      {"x.bin", png, "image/png"},
      {"assets/m-1.wasm", wasm, "application/wasm"},
      {"noext", wasm, "application/wasm"},
      {"a.js", "let a", "text/javascript; charset=utf-8"},
      {"a.css", "a{}", "text/css; charset=utf-8"},
      {"a.HTML", "<p>", "text/html; charset=utf-8"},
      {"a.png", "not a png", "image/png"},
      {"a.txt", "x", "application/octet-stream"},
  };
  // Known leading bytes win over the extension, so x.bin with PNG data is an image. Without them
  // the extension decides, in either letter case, so "not a png" under a.png is still image/png.
  // An extension such as .txt that is not known gives application/octet-stream.
  for (const auto& c : cases) EXPECT_EQ(content_type(c.key, c.bytes), c.type) << c.key;
  EXPECT_EQ(content_type("favicon-32.png", original("favicon-32.png")), "image/png");
}

TEST(PageLookup, PolicyPlacement) {
  struct Case {
    std::string_view html, want;
  } cases[] = {
      {"<html><head><title>t</title></head></html>", "<html><head>M<title>t</title></head></html>"},
      {"<html><head lang=\"x\">a</head>", "<html><head lang=\"x\">Ma</head>"},
      {"<header>h</header><head>b", "<header>h</header><head>Mb"},  // <header> is no head
      {"<p>no head</p>", "M<p>no head</p>"},
  };
  for (const auto& c : cases) {
    std::string want(c.want);
    // M marks the place in the expected text where the element belongs, so the pages above must
    // have no other capital M before it. Quotes and ampersands in the policy have to be escaped,
    // or the first quote would end the content attribute early.
    want.replace(want.find('M'), 1, "<meta http-equiv=\"Content-Security-Policy\" content=\"a &quot;b&quot; &amp;\">");
    EXPECT_EQ(with_policy(c.html, "a \"b\" &"), want);
  }
}

TEST(PageLookup, ScriptHashesAreThoseOfEveryBuiltScriptAscending) {
  // libsodium must be initialised before use. It returns 0 the first time and 1 when that was done
  // before, so both count as success.
  ASSERT_EQ(sodium_init() >= 0, true);
  std::vector<std::string> want;
  for (const PageEntry& e : embedded_pages()) {
    if (!e.path.ends_with(".js")) continue;
    // The hash covers the decompressed bytes, since a browser hashes the script text it receives
    // and not the stored form.
    std::string bytes = original(e.path);
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    // 32 digest bytes become 44 base64 characters with padding, plus the ending NUL, so 64 is
    // enough.
    char b64[64];
    sodium_bin2base64(b64, sizeof b64, digest, sizeof digest, sodium_base64_VARIANT_ORIGINAL);
    want.push_back("'sha256-" + std::string(b64) + "'");
  }
  // The order is that of the finished base64 strings, not of the script paths.
  std::sort(want.begin(), want.end());
  std::vector<std::string> got(script_hashes().begin(), script_hashes().end());
  EXPECT_EQ(got, want);
  // 8 characters for the opening quote and "sha256-", 44 of base64 and the closing quote make 53.
  for (const auto& h : got) EXPECT_EQ(h.size(), 53u);
}

}  // namespace
}  // namespace farlin_remote_lib::pages
