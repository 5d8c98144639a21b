// The strict JSON reader under every record of the core. It reads one JSON
// text by RFC 8259 without extensions, keeps track of the nesting depth (at
// most 127 levels) and of the place it stands for the error messages, and
// offers three ways to take a value: into a BufferedValue, skipped, or walked
// member by member by a record reader (record_reader.hpp).
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "records/buffered_value.hpp"

namespace tqv_core::records {

inline constexpr int kMaxDepth = 127;

class TextReader {
 public:
  explicit TextReader(std::string_view text) : text_(text) {}

  // Whitespace is space, tab, line feed and carriage return only.
  void skip_ws();
  // The next byte, or -1 at the end of the text. Does not skip whitespace.
  int peek() const { return pos_ < text_.size() ? static_cast<unsigned char>(text_[pos_]) : -1; }
  void bump() { ++pos_; }

  // One value at the current place (whitespace first), nested containers
  // counted from the current depth.
  std::expected<BufferedValue, std::string> parse_value();
  // One value checked for well-formedness only. Walks without recursion and
  // without the depth limit, so hostile nesting cannot exhaust the stack.
  std::expected<void, std::string> skip_value();
  // A string whose opening quote is the next byte.
  std::expected<std::string, std::string> parse_string();
  // After the top-level value: only whitespace may follow.
  std::expected<void, std::string> finish();

  // Entering and leaving an array or object that a record reader walks.
  std::expected<void, std::string> enter();
  void leave() { --depth_; }

  // Walks the array whose '[' is the next byte: element(index) reads each
  // element at the reader's place, and the walk handles the separators, the
  // closing bracket and the depth. The first error ends the walk.
  template <typename Element>
  std::expected<void, std::string> walk_array(Element&& element);
  // Walks the object whose '{' is the next byte: member(key) reads the value
  // of each member at the reader's place.
  template <typename Member>
  std::expected<void, std::string> walk_object(Member&& member);

  // The message with " at line {} column {}" for the place just read
  // (`at_next` also counts the byte about to be read).
  std::string positioned(std::string_view msg, bool at_next = false) const;
  std::string eof_or(std::string_view eof_msg, std::string_view msg) const;

 private:
  std::expected<BufferedValue, std::string> parse_number();
  std::expected<void, std::string> scan_number(bool& is_float, std::size_t& start);
  std::expected<void, std::string> expect_literal(std::string_view word);
  std::expected<void, std::string> skip_string();
  std::expected<void, std::string> read_string_into(std::string* out);

  std::string_view text_;
  std::size_t pos_ = 0;
  int depth_ = 0;
};

template <typename Element>
std::expected<void, std::string> TextReader::walk_array(Element&& element) {
  if (auto e = enter(); !e) return e;
  skip_ws();
  if (peek() == ']') {
    bump();
    leave();
    return {};
  }
  for (std::size_t i = 0;; ++i) {
    if (auto e = element(i); !e) return std::unexpected(std::move(e.error()));
    skip_ws();
    const int sep = peek();
    if (sep == ',') {
      bump();
      skip_ws();
      if (peek() == ']') return std::unexpected(positioned("trailing comma", true));
      continue;
    }
    if (sep == ']') {
      bump();
      leave();
      return {};
    }
    return std::unexpected(eof_or("EOF while parsing a list", "expected `,` or `]`"));
  }
}

template <typename Member>
std::expected<void, std::string> TextReader::walk_object(Member&& member) {
  if (auto e = enter(); !e) return e;
  skip_ws();
  if (peek() == '}') {
    bump();
    leave();
    return {};
  }
  while (true) {
    skip_ws();
    if (peek() != '"') return std::unexpected(eof_or("EOF while parsing an object", "key must be a string"));
    auto key = parse_string();
    if (!key) return std::unexpected(std::move(key.error()));
    skip_ws();
    if (peek() != ':') return std::unexpected(eof_or("EOF while parsing an object", "expected `:`"));
    bump();
    if (auto e = member(std::move(*key)); !e) return std::unexpected(std::move(e.error()));
    skip_ws();
    const int sep = peek();
    if (sep == ',') {
      bump();
      skip_ws();
      if (peek() == '}') return std::unexpected(positioned("trailing comma", true));
      continue;
    }
    if (sep == '}') {
      bump();
      leave();
      return {};
    }
    return std::unexpected(eof_or("EOF while parsing an object", "expected `,` or `}`"));
  }
}

}  // namespace tqv_core::records
