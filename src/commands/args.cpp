/*
 * Looks up page arguments by key and supplies the application state and the raw body to the
 * decoder. The first lookup parses the call's JSON text, and the context keeps the resulting
 * object or the error text, so later lookups of the same call reuse it.
 */
#include "commands/args.hpp"

#include <fmt/format.h>

#include "records/text_reader.hpp"

namespace farlin_remote_lib::commands {

namespace rec = tqv_core::records;

std::string Ctx::refusal(std::string_view key, std::string_view why) const {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, call.name, why);
}

// The returned pointer refers into args_, so it must not outlive this context.
Read<const rec::BufferedValue*> Ctx::member(std::string_view key) {
  if (call.payload.kind == Payload::Kind::Raw) {
    return std::unexpected(refusal(key, "a raw body where the command takes named arguments"));
  }
  if (!parsed_) {
    // Set before parsing, so text that failed is not parsed again and later keys get the stored
    // error.
    parsed_ = true;
    const std::string& text = call.payload.bytes;
    // A blank body counts as an object without members: optional arguments read as null and
    // required ones are refused as missing.
    if (text.find_first_not_of(" \t\r\n") == std::string::npos) {
      args_ = rec::BufferedValue{rec::BufferedValue::Object{}};
    } else {
      rec::TextReader r(text);
      auto v = r.parse_value();
      if (v) {
        if (auto end = r.finish(); !end) v = std::unexpected(end.error());
      }
      if (!v) {
        parse_error_ = v.error();
      } else if (!v->get_if<rec::BufferedValue::Object>()) {
        parse_error_ = rec::invalid_type(*v, "a map of arguments");
      } else {
        args_ = std::move(*v);
      }
    }
  }
  if (!args_) return std::unexpected(refusal(key, parse_error_));
  // A repeated key: the last one counts, as in the page's own JSON.parse.
  const rec::BufferedValue* found = nullptr;
  for (const auto& m : *args_->get_if<rec::BufferedValue::Object>()) {
    if (m.first == key) found = &m.second;
  }
  return found;
}

Read<St::type> St::read(Ctx& c) {
  if (!c.app.state) return std::unexpected(c.refusal("st", "state not managed"));
  return std::ref(*c.app.state);
}

Read<RawBody::type> RawBody::read(Ctx& c) {
  if (c.call.payload.kind != Payload::Kind::Raw) return std::optional<std::string>();
  // Read once: the body moves on to the command.
  return std::optional<std::string>(std::move(c.call.payload.bytes));
}

namespace arg {

Read<rec::JsonValue> read_json(const rec::BufferedValue& v) { return rec::to_json_value(v); }

Read<std::optional<rec::JsonValue>> read_opt_json(const rec::BufferedValue& v) {
  // A missing optional member arrives here as null too, so the command cannot tell it from an
  // explicit null.
  if (v.is_null()) return std::nullopt;
  return std::optional<rec::JsonValue>(rec::to_json_value(v));
}

}  // namespace arg
}  // namespace farlin_remote_lib::commands
