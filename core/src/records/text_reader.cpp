/*
 * Reads JSON text through one cursor, pos_, that moves forward over the bytes. parse_value looks
 * at the first byte of a value and builds a BufferedValue tree, calling itself for nested values,
 * while skip_value passes over a value with its own stack and builds no containers. Both share the
 * string and number scanners, so they apply the same rules to scalars. The first error ends the
 * read and carries the line and column where the cursor stood. Neither looks at what follows the
 * value; finish does that and belongs at the end.
 */
#include "records/text_reader.hpp"
#include "records/utf8.hpp"

#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <locale.h>
#include <vector>

#include <fmt/format.h>

namespace tqv_core::records {
namespace {

// Takes an int so that the negative result of peek at the end of the text can be passed in and is
// simply no digit.
bool is_digit(int c) { return c >= '0' && c <= '9'; }

int hex_value(int c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Expects a code point up to 0x10FFFF that is no surrogate; the caller has ruled those out. For
// example 0xE9 takes the two-byte branch and gives C3 A9, and 0x1F600 takes the last one and gives
// F0 9F 98 80.
void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}


// strtod in the "C" locale whatever the process locale says; only used for
// the rare texts that from_chars reports out of range.
double strtod_c(const std::string& s) {
  // Created once, on the first call, and kept for the life of the process.
  static locale_t c_locale = newlocale(LC_ALL_MASK, "C", nullptr);
  return strtod_l(s.c_str(), nullptr, c_locale);
}

}  // namespace

void TextReader::skip_ws() {
  while (pos_ < text_.size()) {
    const char c = text_[pos_];
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
    ++pos_;
  }
}

// Lines count from 1, and the column is the number of bytes, not characters, since the last
// newline. With at_next the byte under the cursor is counted too: in "[1,x" with the cursor on x
// the column is 4 instead of 3. The text is rescanned from the start, a cost paid only on errors.
std::string TextReader::positioned(std::string_view msg, bool at_next) const {
  std::size_t p = pos_;
  if (at_next && p < text_.size()) ++p;
  std::size_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < p; ++i) {
    if (text_[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return fmt::format("{} at line {} column {}", msg, line, p - line_start);
}

std::string TextReader::eof_or(std::string_view eof_msg, std::string_view msg) const {
  return peek() < 0 ? positioned(eof_msg) : positioned(msg, true);
}

// The cursor must stand on the opening bracket, which is stepped over unchecked. At the limit
// neither depth_ nor pos_ has moved, so the error points at the bracket.
std::expected<void, std::string> TextReader::enter() {
  if (depth_ + 1 > kMaxDepth) return std::unexpected(positioned("recursion limit exceeded", true));
  ++depth_;
  ++pos_;
  return {};
}

std::expected<void, std::string> TextReader::finish() {
  skip_ws();
  if (pos_ < text_.size()) return std::unexpected(positioned("trailing characters", true));
  return {};
}

// Stops after the last letter of the word, so "nullx" passes here and the x is left for whoever
// reads next.
std::expected<void, std::string> TextReader::expect_literal(std::string_view word) {
  for (char want : word) {
    const int c = peek();
    if (c < 0) return std::unexpected(positioned("EOF while parsing a value"));
    if (c != static_cast<unsigned char>(want)) return std::unexpected(positioned("expected ident", true));
    ++pos_;
  }
  return {};
}

// A null out runs the same checks but stores nothing, so skipped strings fail on the same input as
// parsed ones. The cursor must stand on the opening quote, and after a failure out may hold part
// of the string.
std::expected<void, std::string> TextReader::read_string_into(std::string* out) {
  ++pos_;  // the opening quote
  const auto eof = [this] { return std::unexpected(positioned("EOF while parsing a string")); };
  const auto read_hex4 = [&](std::uint32_t& cp) -> std::expected<void, std::string> {
    cp = 0;
    for (int k = 0; k < 4; ++k) {
      const int c = peek();
      if (c < 0) return eof();
      const int h = hex_value(c);
      if (h < 0) return std::unexpected(positioned("invalid escape", true));
      cp = (cp << 4) | static_cast<std::uint32_t>(h);
      ++pos_;
    }
    return {};
  };
  while (true) {
    if (pos_ >= text_.size()) return eof();
    const auto c = static_cast<unsigned char>(text_[pos_]);
    if (c == '"') {
      ++pos_;
      return {};
    }
    if (c == '\\') {
      ++pos_;
      const int e = peek();
      if (e < 0) return eof();
      // The escape letter is consumed before it is judged, so the error in the default case needs
      // no at_next to include it.
      ++pos_;
      char simple = 0;
      switch (e) {
        case '"': simple = '"'; break;
        case '\\': simple = '\\'; break;
        case '/': simple = '/'; break;
        case 'b': simple = '\b'; break;
        case 'f': simple = '\f'; break;
        case 'n': simple = '\n'; break;
        case 'r': simple = '\r'; break;
        case 't': simple = '\t'; break;
        case 'u': {
          std::uint32_t cp;
          if (auto r = read_hex4(cp); !r) return r;
          if (cp >= 0xDC00 && cp <= 0xDFFF) {
            return std::unexpected(positioned("lone leading surrogate in hex escape"));
          }
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (peek() < 0) return eof();
            if (peek() != '\\') return std::unexpected(positioned("unexpected end of hex escape", true));
            ++pos_;
            if (peek() < 0) return eof();
            if (peek() != 'u') return std::unexpected(positioned("unexpected end of hex escape", true));
            ++pos_;
            std::uint32_t lo;
            if (auto r = read_hex4(lo); !r) return r;
            if (lo < 0xDC00 || lo > 0xDFFF) {
              return std::unexpected(positioned("lone leading surrogate in hex escape"));
            }
            cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
          }
          if (out) append_utf8(*out, cp);
          // Continues the outer loop; falling out of the switch would append the unset simple as a
          // zero byte.
          continue;
        }
        default: return std::unexpected(positioned("invalid escape"));
      }
      if (out) out->push_back(simple);
      continue;
    }
    if (c < 0x20) {
      return std::unexpected(positioned("control character (\\u0000-\\u001F) found while parsing a string", true));
    }
    if (c < 0x80) {
      if (out) out->push_back(static_cast<char>(c));
      ++pos_;
      continue;
    }
    // Raw multi-byte characters are measured and copied unchanged; a length of 0 means the bytes
    // are rejected.
    const std::size_t n = utf8_len(text_, pos_);
    if (n == 0) return std::unexpected(positioned("invalid unicode code point", true));
    if (out) out->append(text_.substr(pos_, n));
    pos_ += n;
  }
}

std::expected<std::string, std::string> TextReader::parse_string() {
  std::string s;
  if (auto r = read_string_into(&s); !r) return std::unexpected(r.error());
  return s;
}

std::expected<void, std::string> TextReader::skip_string() { return read_string_into(nullptr); }

// Checks the grammar only and leaves the cursor after the last byte of the number; parse_number
// does the conversion. A fraction or an exponent sets is_float, so 1e2 is a float although its
// value is whole.
std::expected<void, std::string> TextReader::scan_number(bool& is_float, std::size_t& start) {
  start = pos_;
  is_float = false;
  // Requires at least one digit, which is what rejects "-", "1." and "1e+".
  const auto digit_or_fail = [this]() -> std::expected<void, std::string> {
    if (peek() < 0) return std::unexpected(positioned("EOF while parsing a value"));
    if (!is_digit(peek())) return std::unexpected(positioned("invalid number", true));
    while (is_digit(peek())) ++pos_;
    return {};
  };
  if (peek() == '-') ++pos_;
  // A leading zero must stand alone: "0" and "0.5" pass, "01" fails.
  if (peek() == '0') {
    ++pos_;
    if (is_digit(peek())) return std::unexpected(positioned("invalid number", true));
  } else if (auto r = digit_or_fail(); !r) {
    return r;
  }
  if (peek() == '.') {
    ++pos_;
    is_float = true;
    if (auto r = digit_or_fail(); !r) return r;
  }
  if (peek() == 'e' || peek() == 'E') {
    ++pos_;
    is_float = true;
    if (peek() == '+' || peek() == '-') ++pos_;
    if (auto r = digit_or_fail(); !r) return r;
  }
  return {};
}

std::expected<BufferedValue, std::string> TextReader::parse_number() {
  bool is_float;
  std::size_t start;
  if (auto r = scan_number(is_float, start); !r) return std::unexpected(r.error());
  const char* first = text_.data() + start;
  const char* last = text_.data() + pos_;
  // Non-negative integers become unsigned and negative ones signed. 18446744073709551615 still
  // fits, while one more fails the conversion and falls through to the double below. "-0.0" skips
  // this block and stays a float.
  if (!is_float) {
    if (*first != '-') {
      std::uint64_t u;
      if (std::from_chars(first, last, u).ec == std::errc{}) return BufferedValue{u};
    } else {
      std::int64_t i;
      if (std::from_chars(first, last, i).ec == std::errc{}) {
        // "-0" is not negative: it reads as the unsigned zero.
        if (i == 0) return BufferedValue{std::uint64_t{0}};
        return BufferedValue{i};
      }
    }
    // Integers too large for either kind become floats.
  }
  double d;
  const auto r = std::from_chars(first, last, d);
  // This code covers both too large and too small. strtod tells them apart: 1e999 gives infinity
  // and is refused, 1e-999 gives zero and is accepted.
  if (r.ec == std::errc::result_out_of_range) {
    d = strtod_c(std::string(first, last));
    if (std::isinf(d)) return std::unexpected(positioned("number out of range"));
  } else if (r.ec != std::errc{}) {
    return std::unexpected(positioned("invalid number"));
  }
  return BufferedValue{d};
}

std::expected<BufferedValue, std::string> TextReader::parse_value() {
  skip_ws();
  const int c = peek();
  switch (c) {
    case -1: return std::unexpected(positioned("EOF while parsing a value"));
    case 'n':
      if (auto r = expect_literal("null"); !r) return std::unexpected(r.error());
      return BufferedValue{};
    case 't':
      if (auto r = expect_literal("true"); !r) return std::unexpected(r.error());
      return BufferedValue{true};
    case 'f':
      if (auto r = expect_literal("false"); !r) return std::unexpected(r.error());
      return BufferedValue{false};
    case '"': {
      auto s = parse_string();
      if (!s) return std::unexpected(s.error());
      return BufferedValue{std::move(*s)};
    }
    case '[': {
      BufferedValue::Array items;
      auto walked = walk_array([&](std::size_t) -> std::expected<void, std::string> {
        auto v = parse_value();
        if (!v) return std::unexpected(std::move(v.error()));
        items.push_back(std::move(*v));
        return {};
      });
      if (!walked) return std::unexpected(std::move(walked.error()));
      return BufferedValue{std::move(items)};
    }
    case '{': {
      BufferedValue::Object members;
      // Members are appended in text order without comparing keys, so this callback does not merge
      // duplicates.
      auto walked = walk_object([&](std::string key) -> std::expected<void, std::string> {
        auto v = parse_value();
        if (!v) return std::unexpected(std::move(v.error()));
        members.push_back({std::move(key), std::move(*v)});
        return {};
      });
      if (!walked) return std::unexpected(std::move(walked.error()));
      return BufferedValue{std::move(members)};
    }
    default:
      if (c == '-' || is_digit(c)) return parse_number();
      if (c == '+') return std::unexpected(positioned("invalid number", true));
      return std::unexpected(positioned("expected value", true));
  }
}

// For {"a":[1]} the stack grows to '{' and then '[', the 1 is read, and the two closing brackets
// empty it again. depth_ is not touched, so the limit in enter does not apply here.
std::expected<void, std::string> TextReader::skip_value() {
  // One byte per open container ('[' or '{'); no recursion.
  std::vector<char> open;
  // Leaves the cursor just after the colon, where the outer loop expects the member's value. The
  // key is checked as a string and dropped.
  const auto key_and_colon = [this]() -> std::expected<void, std::string> {
    skip_ws();
    if (peek() != '"') return std::unexpected(eof_or("EOF while parsing an object", "key must be a string"));
    if (auto r = skip_string(); !r) return r;
    skip_ws();
    if (peek() != ':') return std::unexpected(eof_or("EOF while parsing an object", "expected `:`"));
    ++pos_;
    return {};
  };
  while (true) {
    // A value is expected here.
    skip_ws();
    const int c = peek();
    bool closed_at_once = false;
    if (c == '[' || c == '{') {
      ++pos_;
      skip_ws();
      // An empty container is a finished value and never goes on the stack. At the end of the text
      // nothing matches, so the container is pushed and the next read reports the EOF.
      if (peek() == (c == '[' ? ']' : '}')) {
        ++pos_;
        closed_at_once = true;
      } else {
        open.push_back(static_cast<char>(c));
        if (c == '{') {
          if (auto r = key_and_colon(); !r) return r;
        }
        continue;
      }
    }
    if (!closed_at_once) {
      if (c == '"') {
        if (auto r = skip_string(); !r) return r;
      } else {
        // Scalars share the parser; they allocate nothing worth counting.
        if (auto r = parse_value(); !r) return std::unexpected(r.error());
      }
    }
    // After a value: close containers or move to the next element.
    while (true) {
      // Tested before anything else is read, so the text after the outermost value stays
      // untouched.
      if (open.empty()) return {};
      skip_ws();
      const int n = peek();
      const char top = open.back();
      const char close = top == '[' ? ']' : '}';
      if (n == close) {
        ++pos_;
        open.pop_back();
        // The closed container was itself a value in its parent, so the same checks run again one
        // level up.
        continue;
      }
      if (n == ',') {
        ++pos_;
        skip_ws();
        if (peek() == close) return std::unexpected(positioned("trailing comma", true));
        if (top == '{') {
          if (auto r = key_and_colon(); !r) return r;
        }
        // Leaves only the inner loop; the outer one then reads the next element or member value.
        break;
      }
      if (top == '[') return std::unexpected(eof_or("EOF while parsing a list", "expected `,` or `]`"));
      return std::unexpected(eof_or("EOF while parsing an object", "expected `,` or `}`"));
    }
  }
}

}  // namespace tqv_core::records
