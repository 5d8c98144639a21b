/*
 * Builds and checks short texts without any shared state: the public functions return new strings,
 * except url_escape, which appends to the caller's. A target goes through parse_viewer_target
 * first, which reduces free-form text to nine digits or a lower-case name ending in "@fl";
 * viewer_address and viewer_title work on that form. Trimming rests on white_space_at, which
 * measures whole UTF-8 characters, so a cut does not split one.
 */
#include "app/shell_text.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace farlin_remote_lib::shell {
namespace {

bool ascii_alnum(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }
bool ascii_digit(unsigned char c) { return c >= '0' && c <= '9'; }
bool ascii_space(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Length of a Unicode White_Space character at the start of s (0: none).
// The non-ASCII ones: U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028,
// U+2029, U+202F, U+205F, U+3000.
std::size_t white_space_at(std::string_view s) {
  // char may be signed: without this conversion 0xC2 could compare as a negative number and never
  // match.
  auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  if (s.empty()) return 0;
  if (ascii_space(b(0))) return 1;
  if (s.size() >= 2 && b(0) == 0xC2 && (b(1) == 0x85 || b(1) == 0xA0)) return 2;
  if (s.size() >= 3) {
    // Computed before the byte pattern is checked, but used only once the lead byte is 1110xxxx
    // and both others are continuation bytes. E2 80 83 gives 0x2000 | 0 | 3 = 0x2003, so the
    // length is 3.
    unsigned cp = ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    if ((b(0) & 0xF0) == 0xE0 && (b(1) & 0xC0) == 0x80 && (b(2) & 0xC0) == 0x80) {
      if (cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
          cp == 0x205F || cp == 0x3000)
        return 3;
    }
  }
  return 0;
}

std::string_view trim_white(std::string_view s) {
  for (;;) {
    std::size_t n = white_space_at(s);
    if (!n) break;
    s.remove_prefix(n);
  }
  // From the end: step back over whole characters only.
  for (;;) {
    bool cut = false;
    for (std::size_t n : {1, 2, 3}) {
      // The character must fill the whole suffix: at the end of "a b" the suffix " b" starts with
      // a space but yields 1, not 2, so the letter stays.
      if (s.size() >= n && white_space_at(s.substr(s.size() - n)) == n) {
        s.remove_suffix(n);
        cut = true;
        break;
      }
    }
    if (!cut) break;
  }
  return s;
}

}  // namespace

void url_escape(std::string_view bytes, std::string& out) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (unsigned char c : bytes) {
    if (ascii_alnum(c) || c == '-' || c == '.' || c == '_') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
}

std::expected<std::string, std::string> parse_viewer_target(std::string_view text) {
  // First reading, as a device id: white space and dashes are dropped wherever they stand, so
  // "123-456 789" gives "123456789". If that is not nine digits, the original text is read again
  // as an alias.
  std::string compact;
  for (std::size_t i = 0; i < text.size();) {
    std::size_t n = white_space_at(text.substr(i));
    if (n) {
      i += n;
      continue;
    }
    if (text[i] != '-') compact.push_back(text[i]);
    ++i;
  }
  if (compact.size() == 9 && std::all_of(compact.begin(), compact.end(), [](char c) { return ascii_digit(c); }))
    return compact;

  std::string t(trim_white(text));
  for (char& c : t)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  bool suffix = t.ends_with("@fl");
  if (!suffix) {
    // Without the suffix, text of only digits, dashes and white space is refused as a malformed
    // id; "1234" would otherwise become "1234@fl". Empty text ends here too, since the loop never
    // clears the flag.
    bool numberish = true;
    for (std::size_t i = 0; i < t.size();) {
      std::size_t n = white_space_at(std::string_view(t).substr(i));
      if (n) {
        i += n;
        continue;
      }
      if (t[i] != '-' && !ascii_digit(t[i])) {
        numberish = false;
        break;
      }
      ++i;
    }
    if (numberish) return std::unexpected(std::string(kIdFormatError));
  }
  std::string_view name(t);
  if (suffix) name.remove_suffix(3);
  // The length excludes the suffix, and is tested first so that name[0] exists when it is read.
  if (name.size() < 3 || name.size() > 25 || !ascii_alnum(name[0])) return std::unexpected(std::string(kIdFormatError));
  for (unsigned char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || ascii_digit(c) || c == '-' || c == '.' || c == '_';
    if (!ok) return std::unexpected(std::string(kIdFormatError));
  }
  return std::string(name) + "@fl";
}

// Only "@" is escaped, so the target must already have the form parse_viewer_target returns. An
// unknown quality is left out without an error.
std::string viewer_address(std::string_view target, const std::optional<std::string>& quality, bool no_fit) {
  std::string out = "viewer.html?target=";
  for (char c : target) {
    if (c == '@')
      out += "%40";
    else
      out.push_back(c);
  }
  if (quality && (*quality == "auto" || *quality == "best" || *quality == "speed" || *quality == "balanced"))
    out += "&q=" + *quality;
  if (no_fit) out += "&fit=0";
  return out;
}

std::string accept_address(std::string_view session) {
  std::string out = "accept.html?session=";
  url_escape(session, out);
  return out;
}

std::string viewer_title(std::string_view target) {
  if (target.size() == 9 && std::all_of(target.begin(), target.end(), [](char c) { return ascii_digit(c); }))
    return fmt::format("{} {} {} - Tovana", target.substr(0, 3), target.substr(3, 3), target.substr(6, 3));
  return fmt::format("{} - Tovana", target);
}

std::optional<std::string> viewer_message(std::string_view message) {
  std::string_view t = trim_white(message);
  // Count characters, not bytes: a UTF-8 character starts at every byte
  // that is not a continuation byte.
  std::size_t chars = 0, end = 0;
  for (; end < t.size(); ++end) {
    if ((static_cast<unsigned char>(t[end]) & 0xC0) != 0x80) {
      // Stops at the first byte of character 301, so character 300 keeps its continuation bytes:
      // 301 two-byte letters leave 600 bytes.
      if (chars == kViewerMessageMax) break;
      ++chars;
    }
  }
  if (end == 0) return std::nullopt;
  return std::string(t.substr(0, end));
}

std::string start_line(std::string_view version, bool background, std::string_view last_version) {
  std::string_view suffix = background ? " (w tle)" : "";
  std::string_view previous = trim_white(last_version);
  // Trimming lets a stored "1.2.0\n" equal "1.2.0". An empty text, as from a missing file, gives
  // the plain line with no mention of an update.
  if (last_version.empty() || previous == version) return fmt::format("start {}{}", version, suffix);
  return fmt::format("start {}{} - po aktualizacji z {}", version, suffix, previous);
}

std::string notification_body(std::string_view body, bool service_reads_markup) {
  if (!service_reads_markup) return std::string(body);
  std::string out;
  out.reserve(body.size());
  // One pass over the source, so the "&" of an entity just written is not escaped again.
  for (char c : body) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace farlin_remote_lib::shell
