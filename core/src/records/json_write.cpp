/*
 * Appends JSON text to a caller's string in a compact and a pretty form. write_value recurses
 * through a value and uses the string and number helpers for the leaves, while write_value_pretty
 * lays out non-empty objects and arrays itself and leaves the rest to write_value. The two object
 * writers serve callers that produce members one at a time: after each key the caller appends
 * exactly one value, and finish is called once at the end, or the text is not valid JSON.
 */
#include "records/json_write.hpp"
#include "records/utf8.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>

namespace tqv_core::records {
namespace {

constexpr char kHex[] = "0123456789abcdef";


void write_uint(std::string& out, std::uint64_t v) {
  // Large enough for any 64-bit value, which takes at most 20 characters with its sign, so
  // to_chars cannot run out of room and its error code needs no test.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void write_int(std::string& out, std::int64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

}  // namespace

void write_json_string(std::string& out, std::string_view text) {
  out.push_back('"');
  std::size_t i = 0;
  while (i < text.size()) {
    // Unsigned, because with a signed char a byte of 0x80 or more would be negative and be taken
    // for a control character by the test against 0x20.
    const auto c = static_cast<unsigned char>(text[i]);
    switch (c) {
      case '"': out += "\\\""; ++i; continue;
      case '\\': out += "\\\\"; ++i; continue;
      case '\b': out += "\\b"; ++i; continue;
      case '\f': out += "\\f"; ++i; continue;
      case '\n': out += "\\n"; ++i; continue;
      case '\r': out += "\\r"; ++i; continue;
      case '\t': out += "\\t"; ++i; continue;
      default: break;
    }
    if (c < 0x20) {
      out += "\\u00";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
      ++i;
      continue;
    }
    // A valid sequence is copied whole, so text beyond ASCII stays as UTF-8. On a bad one only a
    // single byte is skipped, which lets the next byte start a sequence of its own: 0xFF followed
    // by A gives U+FFFD and then A.
    const std::size_t n = utf8_len(text, i);
    if (n == 0) {
      out += "\xEF\xBF\xBD";  // U+FFFD for a byte that starts no valid sequence
      ++i;
      continue;
    }
    out.append(text.substr(i, n));
    i += n;
  }
  out.push_back('"');
}

void write_f64(std::string& out, double v) {
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  // The shortest round-trip digits come from to_chars; the layout is ours:
  // plain decimals for ordinary magnitudes, exponent form outside them.
  char buf[48];
  // Gives one digit, perhaps a fraction, and an exponent: 1234.5 becomes 1.2345e+03, hence digits
  // 12345, exp 3 and point 4, and the last branch below writes 1234.5.
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
  bool neg = false;
  if (!sci.empty() && sci.front() == '-') {
    neg = true;
    sci.remove_prefix(1);
  }
  const auto epos = sci.find('e');
  std::string digits;
  for (char ch : sci.substr(0, epos)) {
    if (ch != '.') digits.push_back(ch);
  }
  int exp = 0;
  // from_chars accepts a minus sign but no plus, so a plus is stepped over first.
  std::from_chars(sci.data() + epos + 1 + (sci[epos + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exp);
  const int n = static_cast<int>(digits.size());
  const int point = exp + 1;  // digits before the decimal point
  if (neg) out.push_back('-');
  // 1e15 has point 16 and is written in full with ".0", while 1e16 has point 17 and stays 1e16. At
  // the small end 1e-5 has point -4 and becomes 0.00001, while 1e-6 has point -5 and stays 1e-6.
  if (point > 16 || point <= -5) {
    out.push_back(digits[0]);
    if (n > 1) {
      out.push_back('.');
      out.append(digits, 1);
    }
    out.push_back('e');
    write_int(out, exp);
  } else if (point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else if (point >= n) {
    // Zeros fill the places the digits do not reach: 1200 has digits 12 and point 4, so two zeros
    // and ".0" follow. Negative zero also comes here and is written as -0.0.
    out += digits;
    out.append(static_cast<std::size_t>(point - n), '0');
    out += ".0";
  } else {
    out.append(digits, 0, static_cast<std::size_t>(point));
    out.push_back('.');
    out.append(digits, static_cast<std::size_t>(point));
  }
}

void write_value(std::string& out, const JsonValue& v) {
  using T = JsonValue::value_t;
  switch (v.type()) {
    case T::object: {
      out.push_back('{');
      bool first = true;
      for (const auto& [k, member] : v.items()) {
        if (!first) out.push_back(',');
        first = false;
        write_json_string(out, k);
        out.push_back(':');
        write_value(out, member);
      }
      out.push_back('}');
      return;
    }
    case T::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& e : v) {
        if (!first) out.push_back(',');
        first = false;
        write_value(out, e);
      }
      out.push_back(']');
      return;
    }
    case T::string: write_json_string(out, v.get_ref<const std::string&>()); return;
    case T::boolean: out += v.get<bool>() ? "true" : "false"; return;
    case T::number_unsigned: write_uint(out, v.get<std::uint64_t>()); return;
    case T::number_integer: write_int(out, v.get<std::int64_t>()); return;
    case T::number_float: write_f64(out, v.get<double>()); return;
    // Binary and discarded values have no JSON form, so they are written as null and the text
    // stays valid.
    case T::null:
    case T::binary:
    case T::discarded: out += "null"; return;
  }
}

void write_indent(std::string& out, int level) {
  if (level > 0) out.append(static_cast<std::size_t>(level) * 2, ' ');
}

// The level is that of the value itself. Its opening bracket is not indented, since the caller has
// already placed the cursor; members go one level deeper and the closing bracket returns to this
// level. Empty containers fall through to write_value and stay on one line as {} or [].
void write_value_pretty(std::string& out, const JsonValue& v, int level) {
  using T = JsonValue::value_t;
  if (v.type() == T::object && !v.empty()) {
    PrettyObjectWriter w(out, level);
    for (const auto& [k, member] : v.items()) {
      w.key(k);
      write_value_pretty(out, member, level + 1);
    }
    w.finish();
    return;
  }
  if (v.type() == T::array && !v.empty()) {
    out.push_back('[');
    bool first = true;
    for (const auto& e : v) {
      out += first ? "\n" : ",\n";
      first = false;
      write_indent(out, level + 1);
      write_value_pretty(out, e, level + 1);
    }
    out.push_back('\n');
    write_indent(out, level);
    out.push_back(']');
    return;
  }
  write_value(out, v);
}

std::string to_compact_text(const JsonValue& v) {
  std::string out;
  write_value(out, v);
  return out;
}

std::string to_pretty_text(const JsonValue& v) {
  std::string out;
  write_value_pretty(out, v, 0);
  return out;
}

std::string& ObjectWriter::key(std::string_view k) {
  if (!first_) out_.push_back(',');
  first_ = false;
  write_json_string(out_, k);
  out_.push_back(':');
  return out_;
}

std::string& PrettyObjectWriter::key(std::string_view k) {
  // The line break goes in front of each member, so the break before the closing brace is left to
  // finish.
  out_ += first_ ? "\n" : ",\n";
  first_ = false;
  write_indent(out_, level_ + 1);
  write_json_string(out_, k);
  out_ += ": ";
  return out_;
}

void PrettyObjectWriter::finish() {
  // Without any member there is no line to end, and the object comes out as {}.
  if (!first_) {
    out_.push_back('\n');
    write_indent(out_, level_);
  }
  out_.push_back('}');
}

}  // namespace tqv_core::records
