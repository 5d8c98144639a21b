// Compact and pretty JSON text: the exact forms every record of the core is
// written in. Writing never fails; text that is not valid UTF-8 has each bad
// sequence replaced by U+FFFD so that the output is always valid JSON.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tqv_core::records {

// Any JSON value the core keeps: objects ordered by key bytes, last
// duplicate wins (std::map semantics of nlohmann::json). Write it with the
// functions below, not with dump(): dump() throws on invalid UTF-8 and
// prints floats in another exponent form.
using JsonValue = nlohmann::json;

// A JSON string literal with the escapes of the record format.
void write_json_string(std::string& out, std::string_view text);

// Shortest text that reads back as the same double; whole values keep ".0";
// NaN and the infinities become null.
void write_f64(std::string& out, double v);

// A JsonValue, compact (no whitespace) or pretty (two-space indent starting at
// the given nesting level).
void write_value(std::string& out, const JsonValue& v);
void write_value_pretty(std::string& out, const JsonValue& v, int level = 0);
std::string to_compact_text(const JsonValue& v);
std::string to_pretty_text(const JsonValue& v);

// Appends the members of an object being written compactly: a comma goes in
// front of every member but the first.
class ObjectWriter {
 public:
  explicit ObjectWriter(std::string& out) : out_(out) { out_.push_back('{'); }
  ObjectWriter(const ObjectWriter&) = delete;
  ObjectWriter& operator=(const ObjectWriter&) = delete;

  // Writes the separator, the key and ":"; the caller then writes the value.
  std::string& key(std::string_view k);
  void finish() { out_.push_back('}'); }
  std::string& out() { return out_; }

 private:
  std::string& out_;
  bool first_ = true;
};

// The same for pretty objects: each member on its own line, indented by two
// spaces per level; the object itself sits at `level`.
class PrettyObjectWriter {
 public:
  PrettyObjectWriter(std::string& out, int level) : out_(out), level_(level) { out_.push_back('{'); }
  PrettyObjectWriter(const PrettyObjectWriter&) = delete;
  PrettyObjectWriter& operator=(const PrettyObjectWriter&) = delete;

  std::string& key(std::string_view k);
  void finish();
  int member_level() const { return level_ + 1; }
  std::string& out() { return out_; }

 private:
  std::string& out_;
  int level_;
  bool first_ = true;
};

void write_indent(std::string& out, int level);

}  // namespace tqv_core::records
