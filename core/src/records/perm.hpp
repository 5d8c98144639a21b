// The eight permissions that the host grants to one viewer session.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "records/json_write.hpp"
#include "records/text_reader.hpp"

namespace tqv_core::records {

struct Perm {
  bool input = false;
  bool clipboard = false;
  bool files = false;
  bool files_from_host = false;
  bool audio = false;
  bool restart = false;
  bool diag = false;
  bool recording = false;

  friend bool operator==(const Perm&, const Perm&) = default;

  // Reads the set at the reader's place, as a member of a state-file record;
  // errors carry their position.
  static std::expected<Perm, std::string> deserialize(TextReader& r);
  // The set as a whole text.
  static std::expected<Perm, std::string> from_str(std::string_view text);

  // An object value; written, its keys come out in byte order (audio first).
  JsonValue to_value() const;
};

void write_perm_field(ObjectWriter& w, std::string_view key, const Perm& p);
void write_perm_field_pretty(PrettyObjectWriter& w, std::string_view key, const Perm& p);
// "Perm { input: true, clipboard: false, ... }"
void perm_debug(std::string& out, const Perm& p);
std::string perm_debug(const Perm& p);

}  // namespace tqv_core::records

// Log lines print the set with its debug text.
template <>
struct fmt::formatter<tqv_core::records::Perm> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(const tqv_core::records::Perm& p, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(tqv_core::records::perm_debug(p), ctx);
  }
};
