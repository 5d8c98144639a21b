#include "log/outside_text.hpp"

#include <fmt/format.h>

namespace tqv_core::log {

std::string outside_text(std::string_view text, std::size_t max) {
  std::size_t keep = text.size();
  if (keep > max) {
    keep = max;
    // Back off to the first byte of the character that would be split.
    while (keep > 0 && (static_cast<unsigned char>(text[keep]) & 0xC0) == 0x80) --keep;
  }
  std::string out(text.substr(0, keep));
  for (auto& ch : out) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7F) ch = '?';
  }
  if (keep < text.size()) out += fmt::format("... ({} B)", text.size());
  return out;
}

}  // namespace tqv_core::log
