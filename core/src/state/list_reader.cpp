/*
 * Walks a JSON array without building it as a whole: the callback consumes each element from the
 * shared reader and keeps what it needs. The text form runs the same walk over a reader of its own
 * and then has it check the end.
 */
#include "state/list_reader.hpp"

#include "records/buffered_value.hpp"

namespace tqv_core::state {

using records::TextReader;

std::expected<void, std::string> read_sequence(TextReader& r,
                                               const std::function<std::expected<void, std::string>(TextReader&)>& element) {
  r.skip_ws();
  const int c = r.peek();
  if (c < 0) return std::unexpected(r.positioned("EOF while parsing a value"));
  if (c != '[') {
    // The unwanted value is parsed first, so a syntax error inside it wins over the type error,
    // and the type error can say what was found.
    auto v = r.parse_value();
    if (!v) return std::unexpected(v.error());
    return std::unexpected(r.positioned(records::invalid_type(*v, "a sequence")));
  }
  return r.walk_array([&](std::size_t i) -> std::expected<void, std::string> {
    // A text that ends right after the bracket is an unfinished list.
    if (i == 0 && r.peek() < 0) return std::unexpected(r.positioned("EOF while parsing a list"));
    return element(r);
  });
}

std::expected<void, std::string> read_sequence_text(std::string_view text,
                                                    const std::function<std::expected<void, std::string>(TextReader&)>& element) {
  TextReader r(text);
  // An element's error returns here, before finish could complain about the unread rest.
  if (auto e = read_sequence(r, element); !e) return e;
  return r.finish();
}

}  // namespace tqv_core::state
