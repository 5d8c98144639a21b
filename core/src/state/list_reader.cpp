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
    auto v = r.parse_value();
    if (!v) return std::unexpected(v.error());
    return std::unexpected(r.positioned(records::invalid_type(*v, "a sequence")));
  }
  if (auto e = r.enter(); !e) return e;
  r.skip_ws();
  if (r.peek() < 0) return std::unexpected(r.positioned("EOF while parsing a list"));
  if (r.peek() == ']') {
    r.bump();
    r.leave();
    return {};
  }
  while (true) {
    if (auto e = element(r); !e) return e;
    r.skip_ws();
    const int sep = r.peek();
    if (sep == ',') {
      r.bump();
      r.skip_ws();
      if (r.peek() == ']') return std::unexpected(r.positioned("trailing comma", true));
      continue;
    }
    if (sep == ']') {
      r.bump();
      r.leave();
      return {};
    }
    return std::unexpected(r.eof_or("EOF while parsing a list", "expected `,` or `]`"));
  }
}

std::expected<void, std::string> read_sequence_text(std::string_view text,
                                                    const std::function<std::expected<void, std::string>(TextReader&)>& element) {
  TextReader r(text);
  if (auto e = read_sequence(r, element); !e) return e;
  return r.finish();
}

}  // namespace tqv_core::state
