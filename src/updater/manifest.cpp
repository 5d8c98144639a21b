/*
 * Turns manifest text into a Release and vets the charset of a Content-Type value. Parsing goes
 * top down through version, notes, this platform's entry and its url, signature and size, and
 * stops at the first fault with a text prefixed "manifest: ". Members are looked up through one
 * helper that tells a repeated key from an absent one, so each caller decides whether absence is
 * an error.
 */
#include "updater/manifest.hpp"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "records/buffered_value.hpp"
#include "records/fields.hpp"
#include "records/text_reader.hpp"
#include "updater/https_get.hpp"
#include "updater/semver.hpp"

namespace farlin_remote_lib::updater {

namespace rec = tqv_core::records;

namespace {

// The member's value; an error when the key appears twice.
std::expected<const rec::BufferedValue*, std::string> member(const rec::BufferedValue::Object& obj,
                                                             std::string_view key) {
  // Scans to the end even after a match, since a later duplicate must be an error. An absent key
  // gives a null pointer, not an error; a found one points into obj and is valid only while obj
  // lives.
  const rec::BufferedValue* found = nullptr;
  for (const auto& m : obj) {
    if (m.first != key) continue;
    if (found) return std::unexpected(rec::duplicate_field(key));
    found = &m.second;
  }
  return found;
}

std::string lower(std::string_view s) {
  std::string out(s);
  // The unsigned char parameter matters: tolower is undefined for negative values, which bytes
  // above 127 could become as plain char.
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

}  // namespace

std::expected<Release, std::string> parse_manifest(std::string_view text) {
  auto fail = [](std::string why) { return std::unexpected("manifest: " + why); };
  rec::TextReader r(text);
  auto value = r.parse_value();
  if (!value) return fail(value.error());
  // A complete value followed by further text is refused too.
  if (auto end = r.finish(); !end) return fail(end.error());
  const auto* top = value->get_if<rec::BufferedValue::Object>();
  if (!top) return fail(rec::invalid_type(*value, "map"));

  Release rel;
  auto version = member(*top, "version");
  if (!version) return fail(version.error());
  if (!*version) return fail(rec::missing_field("version"));
  auto v = rec::read_str_field(**version);
  if (!v) return fail(v.error());
  if (!SemVer::parse(*v)) return fail(fmt::format("niepoprawna wersja \"{}\"", *v));
  rel.version = *v;

  auto notes = member(*top, "notes");
  if (!notes) return fail(notes.error());
  // An explicit null counts as absent and leaves the notes unset; another non-string value is an
  // error.
  if (*notes && !(*notes)->is_null()) {
    auto n = rec::read_str_field(**notes);
    if (!n) return fail(n.error());
    rel.notes = *n;
  }

  auto platforms = member(*top, "platforms");
  if (!platforms) return fail(platforms.error());
  if (!*platforms) return fail(rec::missing_field("platforms"));
  const auto* pobj = (*platforms)->get_if<rec::BufferedValue::Object>();
  if (!pobj) return fail(rec::invalid_type(**platforms, "map"));
  // Only this platform's entry is looked into, so a faulty entry for another platform does not
  // block the release.
  auto entry = member(*pobj, kPlatformKey);
  if (!entry) return fail(entry.error());
  if (!*entry) return fail(fmt::format("brak wydania dla {}", kPlatformKey));
  const auto* eobj = (*entry)->get_if<rec::BufferedValue::Object>();
  if (!eobj) return fail(rec::invalid_type(**entry, "map"));

  auto url = member(*eobj, "url");
  if (!url) return fail(url.error());
  if (!*url) return fail(rec::missing_field("url"));
  auto u = rec::read_str_field(**url);
  if (!u) return fail(u.error());
  if (!is_https_url(*u)) return fail(fmt::format("adres pakietu {} nie używa https", *u));
  rel.url = *u;

  auto sig = member(*eobj, "signature");
  if (!sig) return fail(sig.error());
  if (!*sig) return fail(rec::missing_field("signature"));
  auto s = rec::read_str_field(**sig);
  if (!s) return fail(s.error());
  // Kept as text; its minisign format is not examined here.
  rel.signature = *s;

  auto size = member(*eobj, "size");
  if (!size) return fail(size.error());
  if (*size) {
    auto n = rec::read_opt_u64_field(**size);
    if (!n) return fail(n.error());
    rel.size = *n;
  }
  return rel;
}

std::expected<void, std::string> check_charset(std::string_view content_type) {
  auto t = lower(content_type);
  auto at = t.find("charset=");
  if (at == std::string::npos) return {};
  // Skips the 8 characters of "charset=". From charset="UTF-8"; x=1 the lowered value is cut at
  // the semicolon, then loses its quotes and leaves utf-8.
  auto value = t.substr(at + 8);
  value = value.substr(0, value.find(';'));
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.pop_back();
  // Two characters are required so that a lone quote is not taken for both the opening and the
  // closing one.
  if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
  if (value == "utf-8" || value == "utf8" || value == "us-ascii") return {};
  return std::unexpected(fmt::format("manifest: nieobsługiwany zestaw znaków \"{}\"", value));
}

}  // namespace farlin_remote_lib::updater
