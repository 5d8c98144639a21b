/*
 * Turns raw bytes into clean text, numbers and key/value pairs. The text functions step through
 * sequences with records::utf8_len, where a length of 0 marks a byte that starts no valid
 * sequence. The number parsers and the os-release reader trim first, so surrounding white space
 * doesn't matter to them. The parsers report failure as nullopt, while the saturating helpers
 * clamp at the ends of the range. Nothing here keeps state between calls.
 */
#include "diag/text.hpp"

#include <charconv>
#include <cmath>
#include <limits>

#include "records/utf8.hpp"

namespace tqv_core::diag {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Code point of the valid sequence at s[i] of length n.
char32_t decode(std::string_view s, std::size_t i, std::size_t n) {
  // The cast through unsigned char keeps bytes of 0x80 and above from sign-extending where char is
  // signed. E2 80 89 gives 0x2000 | 0 | 9 = U+2009, which is_space accepts.
  auto b = [&](std::size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(s[i + k])); };
  switch (n) {
    case 1: return b(0);
    case 2: return ((b(0) & 0x1F) << 6) | (b(1) & 0x3F);
    case 3: return ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    default: return ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
  }
}

bool is_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

}  // namespace

std::string to_valid_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    const std::size_t n = records::utf8_len(bytes, i);
    if (n == 0) {
      out += kReplacement;
      // Skip a single byte, so that a valid sequence right after the bad byte is still found.
      ++i;
    } else {
      out.append(bytes.substr(i, n));
      i += n;
    }
  }
  return out;
}

std::string cut_chars(std::string text, std::size_t max_chars) {
  std::size_t i = 0;
  for (std::size_t chars = 0; i < text.size() && chars < max_chars; ++chars) {
    const std::size_t n = records::utf8_len(text, i);
    // A byte that starts no sequence counts as one character, so the cut still moves forward.
    i += n ? n : 1;
  }
  text.resize(std::min(i, text.size()));
  return text;
}

std::string_view trim(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    const std::size_t n = records::utf8_len(text, begin);
    if (n == 0 || !is_space(decode(text, begin, n))) break;
    begin += n;
  }
  std::size_t end = text.size();
  while (end > begin) {
    // Step back to the start of the last sequence.
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    const std::size_t n = records::utf8_len(text, start);
    // A tail that isn't exactly one whole sequence ends the trim: in "a" followed by a stray 0x80,
    // start backs up to the "a", but start + 1 is not end.
    if (n == 0 || start + n != end || !is_space(decode(text, start, n))) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

// trim returns a view into the temporary string, so the copy has to be made within this one
// expression.
std::string clean_text(std::string_view bytes) { return std::string(trim(to_valid_utf8(bytes))); }

double round1(double value) { return std::round(value * 10.0) / 10.0; }

std::optional<std::uint64_t> parse_u64(std::string_view text) {
  text = trim(text);
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // Requiring p at the end refuses trailing text such as "12 kB"; a value above the 64-bit range
  // sets ec.
  if (ec != std::errc() || p != text.data() + text.size() || text.empty()) return std::nullopt;
  return v;
}

std::optional<std::int64_t> parse_i64(std::string_view text) {
  text = trim(text);
  std::int64_t v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || p != text.data() + text.size() || text.empty()) return std::nullopt;
  return v;
}

std::optional<double> parse_double(std::string_view text) {
  text = trim(text);
  double v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || p != text.data() + text.size() || text.empty()) return std::nullopt;
  return v;
}

std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  std::uint64_t r;
  return __builtin_mul_overflow(a, b, &r) ? std::numeric_limits<std::uint64_t>::max() : r;
}

std::uint64_t saturating_sub(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

std::map<std::string, std::string> parse_os_release(std::string_view text) {
  std::map<std::string, std::string> out;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    std::string_view line = trim(text.substr(0, nl));
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (line.empty() || line.front() == '#') continue;
    const auto eq = line.find('=');
    if (eq == std::string_view::npos || eq == 0) continue;
    std::string key(line.substr(0, eq));
    std::string_view raw = line.substr(eq + 1);
    std::string value;
    if (!raw.empty() && (raw.front() == '"' || raw.front() == '\'')) {
      const char quote = raw.front();
      for (std::size_t i = 1; i < raw.size() && raw[i] != quote; ++i) {
        // Only double quotes have escapes: the backslash is dropped and the next character kept,
        // even a quote, which then doesn't close the value.
        if (quote == '"' && raw[i] == '\\' && i + 1 < raw.size()) ++i;
        value += raw[i];
      }
    } else {
      value = raw;
    }
    // A repeated key keeps its last value.
    out[std::move(key)] = std::move(value);
  }
  return out;
}

}  // namespace tqv_core::diag
