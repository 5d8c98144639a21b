/*
 * Turns a response body into UTF-8 text and has no error result: bytes that do not decode become
 * U+FFFD. decode_body chooses the encoding from a byte order mark, else from the charset that
 * charset_of finds in the content type and encoding_for_label maps to an iconv name, else UTF-8.
 * UTF-8 goes through utf8_lossy, the rest through decode_with_iconv, which itself falls back to
 * utf8_lossy when iconv does not offer the encoding. No state outlives a call.
 */
#include "updater/text_decode.hpp"

#include <iconv.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>

namespace farlin_remote_lib::updater {

namespace {

// U+FFFD written out in UTF-8, so it can be appended to the output directly.
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// A label must be stored in lower case, because encoding_for_label lowers its key before
// comparing. The encoding name goes to iconv_open, except "UTF-8", which decode_body tests for by
// that exact spelling.
struct Label {
  std::string_view label;
  std::string_view encoding;
};

// The labels of the encodings iconv serves, from the Encoding Standard's
// table; the encoding names are iconv's.
constexpr std::array kLabels{
    Label{"unicode-1-1-utf-8", "UTF-8"}, Label{"unicode11utf8", "UTF-8"}, Label{"unicode20utf8", "UTF-8"},
    Label{"utf-8", "UTF-8"}, Label{"utf8", "UTF-8"}, Label{"x-unicode20utf8", "UTF-8"},
    Label{"866", "IBM866"}, Label{"cp866", "IBM866"}, Label{"csibm866", "IBM866"}, Label{"ibm866", "IBM866"},
    Label{"csisolatin2", "ISO-8859-2"}, Label{"iso-8859-2", "ISO-8859-2"}, Label{"iso-ir-101", "ISO-8859-2"},
    Label{"iso8859-2", "ISO-8859-2"}, Label{"iso88592", "ISO-8859-2"}, Label{"iso_8859-2", "ISO-8859-2"},
    Label{"iso_8859-2:1987", "ISO-8859-2"}, Label{"l2", "ISO-8859-2"}, Label{"latin2", "ISO-8859-2"},
    Label{"csisolatin3", "ISO-8859-3"}, Label{"iso-8859-3", "ISO-8859-3"}, Label{"iso-ir-109", "ISO-8859-3"},
    Label{"iso8859-3", "ISO-8859-3"}, Label{"iso88593", "ISO-8859-3"}, Label{"iso_8859-3", "ISO-8859-3"},
    Label{"iso_8859-3:1988", "ISO-8859-3"}, Label{"l3", "ISO-8859-3"}, Label{"latin3", "ISO-8859-3"},
    Label{"csisolatin4", "ISO-8859-4"}, Label{"iso-8859-4", "ISO-8859-4"}, Label{"iso-ir-110", "ISO-8859-4"},
    Label{"iso8859-4", "ISO-8859-4"}, Label{"iso88594", "ISO-8859-4"}, Label{"iso_8859-4", "ISO-8859-4"},
    Label{"iso_8859-4:1988", "ISO-8859-4"}, Label{"l4", "ISO-8859-4"}, Label{"latin4", "ISO-8859-4"},
    Label{"csisolatincyrillic", "ISO-8859-5"}, Label{"cyrillic", "ISO-8859-5"}, Label{"iso-8859-5", "ISO-8859-5"},
    Label{"iso-ir-144", "ISO-8859-5"}, Label{"iso8859-5", "ISO-8859-5"}, Label{"iso88595", "ISO-8859-5"},
    Label{"iso_8859-5", "ISO-8859-5"}, Label{"iso_8859-5:1988", "ISO-8859-5"},
    Label{"arabic", "ISO-8859-6"}, Label{"asmo-708", "ISO-8859-6"}, Label{"csiso88596e", "ISO-8859-6"},
    Label{"csiso88596i", "ISO-8859-6"}, Label{"csisolatinarabic", "ISO-8859-6"}, Label{"ecma-114", "ISO-8859-6"},
    Label{"iso-8859-6", "ISO-8859-6"}, Label{"iso-8859-6-e", "ISO-8859-6"}, Label{"iso-8859-6-i", "ISO-8859-6"},
    Label{"iso-ir-127", "ISO-8859-6"}, Label{"iso8859-6", "ISO-8859-6"}, Label{"iso88596", "ISO-8859-6"},
    Label{"iso_8859-6", "ISO-8859-6"}, Label{"iso_8859-6:1987", "ISO-8859-6"},
    Label{"csisolatingreek", "ISO-8859-7"}, Label{"ecma-118", "ISO-8859-7"}, Label{"elot_928", "ISO-8859-7"},
    Label{"greek", "ISO-8859-7"}, Label{"greek8", "ISO-8859-7"}, Label{"iso-8859-7", "ISO-8859-7"},
    Label{"iso-ir-126", "ISO-8859-7"}, Label{"iso8859-7", "ISO-8859-7"}, Label{"iso88597", "ISO-8859-7"},
    Label{"iso_8859-7", "ISO-8859-7"}, Label{"iso_8859-7:1987", "ISO-8859-7"}, Label{"sun_eu_greek", "ISO-8859-7"},
    Label{"csiso88598e", "ISO-8859-8"}, Label{"csisolatinhebrew", "ISO-8859-8"}, Label{"hebrew", "ISO-8859-8"},
    Label{"iso-8859-8", "ISO-8859-8"}, Label{"iso-8859-8-e", "ISO-8859-8"}, Label{"iso-ir-138", "ISO-8859-8"},
    Label{"iso8859-8", "ISO-8859-8"}, Label{"iso88598", "ISO-8859-8"}, Label{"iso_8859-8", "ISO-8859-8"},
    Label{"iso_8859-8:1988", "ISO-8859-8"}, Label{"visual", "ISO-8859-8"},
    Label{"csiso88598i", "ISO-8859-8"}, Label{"iso-8859-8-i", "ISO-8859-8"}, Label{"logical", "ISO-8859-8"},
    Label{"csisolatin6", "ISO-8859-10"}, Label{"iso-8859-10", "ISO-8859-10"}, Label{"iso-ir-157", "ISO-8859-10"},
    Label{"iso8859-10", "ISO-8859-10"}, Label{"iso885910", "ISO-8859-10"}, Label{"l6", "ISO-8859-10"},
    Label{"latin6", "ISO-8859-10"},
    Label{"iso-8859-13", "ISO-8859-13"}, Label{"iso8859-13", "ISO-8859-13"}, Label{"iso885913", "ISO-8859-13"},
    Label{"iso-8859-14", "ISO-8859-14"}, Label{"iso8859-14", "ISO-8859-14"}, Label{"iso885914", "ISO-8859-14"},
    Label{"csisolatin9", "ISO-8859-15"}, Label{"iso-8859-15", "ISO-8859-15"}, Label{"iso8859-15", "ISO-8859-15"},
    Label{"iso885915", "ISO-8859-15"}, Label{"iso_8859-15", "ISO-8859-15"}, Label{"l9", "ISO-8859-15"},
    Label{"iso-8859-16", "ISO-8859-16"},
    Label{"cskoi8r", "KOI8-R"}, Label{"koi", "KOI8-R"}, Label{"koi8", "KOI8-R"}, Label{"koi8-r", "KOI8-R"},
    Label{"koi8_r", "KOI8-R"}, Label{"koi8-ru", "KOI8-U"}, Label{"koi8-u", "KOI8-U"},
    Label{"csmacintosh", "MACINTOSH"}, Label{"mac", "MACINTOSH"}, Label{"macintosh", "MACINTOSH"},
    Label{"x-mac-roman", "MACINTOSH"},
    Label{"dos-874", "CP874"}, Label{"iso-8859-11", "CP874"}, Label{"iso8859-11", "CP874"},
    Label{"iso885911", "CP874"}, Label{"tis-620", "CP874"}, Label{"windows-874", "CP874"},
    Label{"cp1250", "CP1250"}, Label{"windows-1250", "CP1250"}, Label{"x-cp1250", "CP1250"},
    Label{"cp1251", "CP1251"}, Label{"windows-1251", "CP1251"}, Label{"x-cp1251", "CP1251"},
    Label{"ansi_x3.4-1968", "CP1252"}, Label{"ascii", "CP1252"}, Label{"cp1252", "CP1252"},
    Label{"cp819", "CP1252"}, Label{"csisolatin1", "CP1252"}, Label{"ibm819", "CP1252"},
    Label{"iso-8859-1", "CP1252"}, Label{"iso-ir-100", "CP1252"}, Label{"iso8859-1", "CP1252"},
    Label{"iso88591", "CP1252"}, Label{"iso_8859-1", "CP1252"}, Label{"iso_8859-1:1987", "CP1252"},
    Label{"l1", "CP1252"}, Label{"latin1", "CP1252"}, Label{"us-ascii", "CP1252"},
    Label{"windows-1252", "CP1252"}, Label{"x-cp1252", "CP1252"},
    Label{"cp1253", "CP1253"}, Label{"windows-1253", "CP1253"}, Label{"x-cp1253", "CP1253"},
    Label{"cp1254", "CP1254"}, Label{"csisolatin5", "CP1254"}, Label{"iso-8859-9", "CP1254"},
    Label{"iso-ir-148", "CP1254"}, Label{"iso8859-9", "CP1254"}, Label{"iso88599", "CP1254"},
    Label{"iso_8859-9", "CP1254"}, Label{"iso_8859-9:1989", "CP1254"}, Label{"l5", "CP1254"},
    Label{"latin5", "CP1254"}, Label{"windows-1254", "CP1254"}, Label{"x-cp1254", "CP1254"},
    Label{"cp1255", "CP1255"}, Label{"windows-1255", "CP1255"}, Label{"x-cp1255", "CP1255"},
    Label{"cp1256", "CP1256"}, Label{"windows-1256", "CP1256"}, Label{"x-cp1256", "CP1256"},
    Label{"cp1257", "CP1257"}, Label{"windows-1257", "CP1257"}, Label{"x-cp1257", "CP1257"},
    Label{"cp1258", "CP1258"}, Label{"windows-1258", "CP1258"}, Label{"x-cp1258", "CP1258"},
    Label{"chinese", "GBK"}, Label{"csgb2312", "GBK"}, Label{"csiso58gb231280", "GBK"}, Label{"gb2312", "GBK"},
    Label{"gb_2312", "GBK"}, Label{"gb_2312-80", "GBK"}, Label{"gbk", "GBK"}, Label{"iso-ir-58", "GBK"},
    Label{"x-gbk", "GBK"}, Label{"gb18030", "GB18030"},
    Label{"big5", "BIG5-HKSCS"}, Label{"big5-hkscs", "BIG5-HKSCS"}, Label{"cn-big5", "BIG5-HKSCS"},
    Label{"csbig5", "BIG5-HKSCS"}, Label{"x-x-big5", "BIG5-HKSCS"},
    Label{"cseucpkdfmtjapanese", "EUC-JP"}, Label{"euc-jp", "EUC-JP"}, Label{"x-euc-jp", "EUC-JP"},
    Label{"csiso2022jp", "ISO-2022-JP"}, Label{"iso-2022-jp", "ISO-2022-JP"},
    Label{"csshiftjis", "SHIFT_JIS"}, Label{"ms932", "SHIFT_JIS"}, Label{"ms_kanji", "SHIFT_JIS"},
    Label{"shift-jis", "SHIFT_JIS"}, Label{"shift_jis", "SHIFT_JIS"}, Label{"sjis", "SHIFT_JIS"},
    Label{"windows-31j", "SHIFT_JIS"}, Label{"x-sjis", "SHIFT_JIS"},
    Label{"cseuckr", "CP949"}, Label{"csksc56011987", "CP949"}, Label{"euc-kr", "CP949"},
    Label{"iso-ir-149", "CP949"}, Label{"korean", "CP949"}, Label{"ks_c_5601-1987", "CP949"},
    Label{"ks_c_5601-1989", "CP949"}, Label{"ksc5601", "CP949"}, Label{"ksc_5601", "CP949"},
    Label{"windows-949", "CP949"},
    Label{"unicodefffe", "UTF-16BE"}, Label{"utf-16be", "UTF-16BE"},
    Label{"csunicode", "UTF-16LE"}, Label{"iso-10646-ucs-2", "UTF-16LE"}, Label{"ucs-2", "UTF-16LE"},
    Label{"unicode", "UTF-16LE"}, Label{"unicodefeff", "UTF-16LE"}, Label{"utf-16", "UTF-16LE"},
    Label{"utf-16le", "UTF-16LE"},
};

// A fixed set rather than isspace, so the locale has no influence; vertical tab is not in it.
bool ascii_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// Returns a view into the caller's text, which must outlive it. Text that is all whitespace gives
// an empty view.
std::string_view trim_ascii(std::string_view s) {
  while (!s.empty() && ascii_ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ascii_ws(s.back())) s.remove_suffix(1);
  return s;
}

// Changes A to Z only, whatever the locale; other bytes stay as they are.
std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// The characters of an HTTP token. Delimiters such as '/', ';', '=' and the double quote are not
// among them, so a type like "a/b/c" fails in charset_of.
bool token_char(char c) {
  if (c >= 'a' && c <= 'z') return true;
  if (c >= 'A' && c <= 'Z') return true;
  if (c >= '0' && c <= '9') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// The empty check matters because all_of is true for an empty range; without it "text/" would pass
// as a media type.
bool all_token(std::string_view s) { return !s.empty() && std::all_of(s.begin(), s.end(), token_char); }

std::string decode_with_iconv(std::span<const unsigned char> bytes, std::string_view encoding) {
  iconv_t cd = iconv_open("UTF-8", std::string(encoding).c_str());
  // The iconv at hand may not know the encoding. Reading the bytes as UTF-8 still gives the caller
  // text, with the ASCII part intact.
  if (cd == reinterpret_cast<iconv_t>(-1)) return utf8_lossy(bytes);
  std::string out;
  char buf[4096];
  // iconv takes a pointer to non-const input but only moves the pointer; the body itself is not
  // written to.
  auto* in = const_cast<char*>(reinterpret_cast<const char*>(bytes.data()));
  std::size_t left = bytes.size();
  while (left > 0) {
    // Each round starts with an empty buffer, and what iconv wrote is kept even when the call then
    // reports an error, so text before a bad byte is not lost.
    char* o = buf;
    std::size_t room = sizeof buf;
    std::size_t r = iconv(cd, &in, &left, &o, &room);
    out.append(buf, static_cast<std::size_t>(o - buf));
    if (r != static_cast<std::size_t>(-1)) continue;
    // A full buffer is no decoding error: in and left have already moved on, and the next round
    // continues from there.
    if (errno == E2BIG) continue;
    // A byte that does not decode (or a sequence cut off at the end).
    out += kReplacement;
    // EINVAL means the input ends inside a character, and no more will come. The UTF-16LE bytes 41
    // 00 42 give "A" and one U+FFFD.
    if (errno == EINVAL) break;
    ++in;
    --left;
    // Puts the converter back into its initial state, so what follows is not read in a state left
    // by the broken sequence.
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
  }
  // A converter can hold back a character in case the next one combines with it. The call with
  // null input writes out what is pending; without it the end of the text could be missing.
  char* o = buf;
  std::size_t room = sizeof buf;
  iconv(cd, nullptr, nullptr, &o, &room);
  out.append(buf, static_cast<std::size_t>(o - buf));
  iconv_close(cd);
  return out;
}

}  // namespace

// Ignores case and surrounding whitespace: " Latin1 " finds CP1252. The returned view points at a
// string literal and so stays valid for the whole run. An unknown label gives nullopt, which
// leaves decode_body at UTF-8.
std::optional<std::string_view> encoding_for_label(std::string_view label) {
  auto key = lower(trim_ascii(label));
  for (const auto& l : kLabels)
    if (l.label == key) return l.encoding;
  return std::nullopt;
}

std::optional<std::string> charset_of(std::string_view content_type) {
  // One control character other than tab, or one byte from 0x7F up, discards the whole value, even
  // if a usable charset stands before it.
  for (char c : content_type)
    if (static_cast<unsigned char>(c) < 0x20 && c != '\t') return std::nullopt;
    else if (static_cast<unsigned char>(c) >= 0x7f) return std::nullopt;
  std::string_view rest = trim_ascii(content_type);
  auto semi = rest.find(';');
  // With no ';' semi is npos, so substr takes the whole text and the parameter loop below is
  // skipped.
  std::string_view essence = trim_ascii(rest.substr(0, semi));
  auto slash = essence.find('/');
  if (slash == std::string_view::npos || !all_token(essence.substr(0, slash)) || !all_token(essence.substr(slash + 1)))
    return std::nullopt;
  // Stays unset after an empty "charset=", so a later charset parameter can still fill it.
  std::optional<std::string> charset;
  // semi is an index into the current rest. Every path that shortens rest and goes round again
  // must set it anew, or the next cut lands in the wrong place.
  while (semi != std::string_view::npos) {
    rest = rest.substr(semi + 1);
    std::size_t i = 0;
    while (i < rest.size() && ascii_ws(rest[i])) ++i;
    rest = rest.substr(i);
    auto eq = rest.find_first_of(";=");
    if (eq == std::string_view::npos) break;
    // The name is not trimmed before the '=', so "charset =utf-8" does not count as a charset.
    std::string name = lower(rest.substr(0, eq));
    // A parameter without a value is passed over: in "text/html;foo;charset=utf-8" the search
    // stops at the ';' after foo and the next round reads charset.
    if (rest[eq] == ';') {
      semi = eq;
      continue;
    }
    rest = rest.substr(eq + 1);
    std::string value;
    // A quoted value may contain ';', so it is read character by character up to the closing
    // quote. A backslash makes the next character literal; as the very last character it is kept
    // itself.
    if (!rest.empty() && rest.front() == '"') {
      std::size_t k = 1;
      for (; k < rest.size() && rest[k] != '"'; ++k) {
        if (rest[k] == '\\' && k + 1 < rest.size()) ++k;
        value += rest[k];
      }
      // Steps over the closing quote. Without one, k already equals the size, and min keeps substr
      // within range. Text between the quote and the next ';' is ignored.
      rest = rest.substr(std::min(k + 1, rest.size()));
      semi = rest.find(';');
    } else {
      semi = rest.find(';');
      value = std::string(trim_ascii(rest.substr(0, semi)));
    }
    // The first charset parameter counts.
    if (name == "charset" && !charset && !value.empty()) charset = value;
  }
  return charset;
}

// Copies valid UTF-8 unchanged and replaces the rest. The reserve is exact for valid input; the
// output can grow beyond it, since one bad byte becomes three.
std::string utf8_lossy(std::span<const unsigned char> b) {
  std::string out;
  out.reserve(b.size());
  std::size_t i = 0;
  while (i < b.size()) {
    unsigned char c = b[i];
    if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    std::size_t need = 0;
    // Bounds for the next continuation byte. The lead bytes E0 and F0 raise the lower one to shut
    // out overlong forms; ED lowers the upper one to shut out surrogates, and F4 to stop at
    // U+10FFFF.
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) need = 1;
    else if (c >= 0xE0 && c <= 0xEF) {
      need = 2;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      need = 3;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      // A stray continuation byte, or a lead byte that valid UTF-8 never uses, is replaced alone.
      out += kReplacement;
      ++i;
      continue;
    }
    // The longest valid prefix becomes one U+FFFD when the sequence breaks.
    std::size_t k = 1;
    for (; k <= need && i + k < b.size(); ++k) {
      unsigned char d = b[i + k];
      if (d < lo || d > hi) break;
      // The narrowed bounds apply to the second byte only; later ones have the full range.
      lo = 0x80;
      hi = 0xBF;
    }
    // k counts the bytes accepted, lead included, so need + 1 means a complete character. Input
    // that ends early stops the loop below that.
    if (k == need + 1) {
      out.append(reinterpret_cast<const char*>(b.data() + i), k);
    } else {
      out += kReplacement;
    }
    // The byte that broke the sequence is not skipped but read again as a new start: E2 82 41
    // gives one U+FFFD and then "A".
    i += k;
  }
  return out;
}

// A byte order mark outranks the content type and is cut off, so it does not show up in the text.
// The size tests come first, which lets short and empty bodies through; an empty one gives an
// empty string.
std::string decode_body(std::span<const unsigned char> body, std::string_view content_type) {
  if (body.size() >= 3 && body[0] == 0xEF && body[1] == 0xBB && body[2] == 0xBF) return utf8_lossy(body.subspan(3));
  if (body.size() >= 2 && body[0] == 0xFE && body[1] == 0xFF) return decode_with_iconv(body.subspan(2), "UTF-16BE");
  if (body.size() >= 2 && body[0] == 0xFF && body[1] == 0xFE) return decode_with_iconv(body.subspan(2), "UTF-16LE");
  // Stays in force when the content type has no charset or one that encoding_for_label does not
  // know.
  std::string_view encoding = "UTF-8";
  if (auto cs = charset_of(content_type))
    if (auto e = encoding_for_label(*cs)) encoding = *e;
  if (encoding == "UTF-8") return utf8_lossy(body);
  return decode_with_iconv(body, encoding);
}

}  // namespace farlin_remote_lib::updater
