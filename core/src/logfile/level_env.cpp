/*
 * Turns the environment variable's text into a level filter, falling back to info when the text is
 * missing, malformed or unknown, so a bad value is not an error. The text is checked as UTF-8
 * first, then cut after its last equals sign and looked up in a table of lower-case names.
 */
#include "logfile/level_env.hpp"

#include <array>
#include <cstdlib>
#include <utility>

namespace tqv_core::logfile {
namespace {

using log::LevelFilter;

bool valid_utf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    size_t len = 0;
    uint32_t cp = 0;
    if (c < 0x80) { ++i; continue; }
    if ((c & 0xE0) == 0xC0) { len = 2; cp = c & 0x1F; }
    else if ((c & 0xF0) == 0xE0) { len = 3; cp = c & 0x0F; }
    else if ((c & 0xF8) == 0xF0) { len = 4; cp = c & 0x07; }
    else return false;
    // A sequence cut off by the end of the text is refused before its bytes are read.
    if (i + len > s.size()) return false;
    for (size_t k = 1; k < len; ++k) {
      const auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      // Each continuation byte adds six bits: E2 82 AC goes 0x2, 0x82, 0x20AC.
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000)) return false;
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

// Only a is lowered, so b must be lower case already, as the names in kNames are.
bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (x != b[i]) return false;
  }
  return true;
}

}  // namespace

LevelFilter level_from_value(std::optional<std::string_view> value) {
  if (!value || !valid_utf8(*value)) return LevelFilter::Info;
  std::string_view part = *value;
  // "a=warn,b=Debug" leaves "Debug"; "warn=" leaves nothing, which matches no name.
  if (const auto eq = part.rfind('='); eq != std::string_view::npos) part = part.substr(eq + 1);
  static constexpr std::array<std::pair<std::string_view, LevelFilter>, 6> kNames{{
      {"off", LevelFilter::Off},
      {"error", LevelFilter::Error},
      {"warn", LevelFilter::Warn},
      {"info", LevelFilter::Info},
      {"debug", LevelFilter::Debug},
      {"trace", LevelFilter::Trace},
  }};
  for (const auto& [name, filter] : kNames) {
    if (equals_ignoring_ascii_case(part, name)) return filter;
  }
  return LevelFilter::Info;
}

LevelFilter level_from_env() {
  const char* raw = std::getenv(kLevelEnvVar);
  // A string_view must not be built from a null pointer.
  if (raw == nullptr) return level_from_value(std::nullopt);
  return level_from_value(std::string_view(raw));
}

}  // namespace tqv_core::logfile
