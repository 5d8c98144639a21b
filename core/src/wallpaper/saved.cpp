/*
 * Reads and writes the wallpaper record through nlohmann json, adding its own checks for repeated
 * keys, types, the u32 range and the array's length. Syntax is checked first, then repeated keys,
 * then the fields, and the first failure is returned. Syntax errors carry the place where the
 * parser stopped; errors found in the parsed value carry the end of the text.
 */
#include "wallpaper/saved.hpp"

#include <fmt/format.h>

#include <limits>
#include <set>
#include <vector>

#include <nlohmann/json.hpp>

namespace tqv_core::wallpaper {
namespace {

using nlohmann::json;

std::string at_position(const std::string& message, std::string_view text, size_t byte) {
  size_t line = 1, column = 0;
  for (size_t i = 0; i < byte && i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++line;
      column = 0;
    } else {
      ++column;
    }
  }
  return fmt::format("{} at line {} column {}", message, line, column);
}

std::expected<uint32_t, std::string> read_color(const json& v) {
  // Tested first because is_number_integer is true for unsigned numbers as well. 4294967295 passes
  // and 4294967296 is refused.
  if (v.is_number_unsigned()) {
    auto n = v.get<uint64_t>();
    if (n > std::numeric_limits<uint32_t>::max())
      return std::unexpected(fmt::format("invalid value: integer `{}`, expected u32", n));
    return static_cast<uint32_t>(n);
  }
  // What gets here was written with a minus sign, such as -1.
  if (v.is_number_integer()) return std::unexpected(fmt::format("invalid value: integer `{}`, expected u32", v.get<int64_t>()));
  if (v.is_number_float()) return std::unexpected(fmt::format("invalid type: floating point `{}`, expected u32", v.dump()));
  return std::unexpected(fmt::format("invalid type: {}, expected u32", v.type_name()));
}

std::expected<std::string, std::string> read_path(const json& v) {
  if (!v.is_string()) return std::unexpected(fmt::format("invalid type: {}, expected a string", v.type_name()));
  return v.get<std::string>();
}

}  // namespace

std::expected<Saved, std::string> saved_from_str(std::string_view text) {
  // Repeated keys of the record's own object are refused; nlohmann would
  // silently keep the last one.
  std::string duplicate;
  // One set per open object, pushed and popped with it, so back() belongs to the object being
  // read.
  std::vector<std::set<std::string>> keys;
  auto callback = [&](int depth, json::parse_event_t event, json& parsed) {
    if (event == json::parse_event_t::object_start) {
      keys.emplace_back();
    } else if (event == json::parse_event_t::object_end) {
      keys.pop_back();
    } else if (event == json::parse_event_t::key && depth == 1 && duplicate.empty() && !keys.empty()) {
      auto key = parsed.get<std::string>();
      // Depth 1 is the outermost object, so keys of nested ones are not compared. An unknown key
      // may repeat.
      if (!keys.back().insert(key).second && (key == "wallpaper" || key == "color")) duplicate = key;
    }
    // False would make the parser discard the value.
    return true;
  };
  json value;
  try {
    value = json::parse(text.begin(), text.end(), callback);
  } catch (const json::parse_error& e) {
    std::string what = e.what();
    if (auto pos = what.find("; "); pos != std::string::npos) what = what.substr(pos + 2);
    // The library counts bytes from 1, so one less is the number of bytes before the reported one;
    // 0 is kept from wrapping.
    return std::unexpected(at_position(what, text, e.byte > 0 ? e.byte - 1 : 0));
  }
  auto fail = [&](std::string message) {
    return std::unexpected(at_position(message, text, text.size()));
  };
  if (!duplicate.empty()) return fail(fmt::format("duplicate field `{}`", duplicate));
  Saved saved;
  if (value.is_object()) {
    auto w = value.find("wallpaper");
    auto c = value.find("color");
    // Both keys are looked for before either value is checked, so a missing color is reported
    // ahead of a wallpaper of the wrong type.
    if (w == value.end()) return fail("missing field `wallpaper`");
    if (c == value.end()) return fail("missing field `color`");
    auto path = read_path(*w);
    if (!path) return fail(path.error());
    auto color = read_color(*c);
    if (!color) return fail(color.error());
    return Saved{*path, *color};
  }
  if (value.is_array()) {
    // The checks follow the order of the elements: [5] fails on the type of its wallpaper, ["a"]
    // on length 1, and ["a",1,2] on trailing characters before its color is looked at.
    if (value.size() < 1) return fail("invalid length 0, expected struct Saved with 2 elements");
    auto path = read_path(value[0]);
    if (!path) return fail(path.error());
    if (value.size() < 2) return fail("invalid length 1, expected struct Saved with 2 elements");
    if (value.size() > 2) return fail("trailing characters");
    auto color = read_color(value[1]);
    if (!color) return fail(color.error());
    return Saved{*path, *color};
  }
  return fail(fmt::format("invalid type: {}, expected struct Saved", value.type_name()));
}

std::string saved_to_json(const Saved& saved) {
  // The ordered form keeps insertion order; plain json would sort the keys and put color first.
  nlohmann::ordered_json j;
  j["wallpaper"] = saved.wallpaper;
  j["color"] = saved.color;
  // Indent -1 gives a single line, and false leaves non-ASCII text unescaped. With replace,
  // invalid UTF-8 in the path becomes U+FFFD where the default handler would throw.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace tqv_core::wallpaper
