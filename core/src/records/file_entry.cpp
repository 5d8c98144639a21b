/*
 * Reads and writes one FileEntry record, with a field table whose positions tell deserialize which
 * member to fill.
 */
#include "records/file_entry.hpp"

#include <array>

#include "records/fields.hpp"
#include "records/record_reader.hpp"

namespace tqv_core::records {
namespace {

// Keep this order in step with the switch in deserialize, where 0 is i, 1 path, 2 size and 3 dir.
constexpr std::array<FieldSpec, 4> kFields{{
    {"i", Presence::required},
    {"path", Presence::required},
    {"size", Presence::defaulted},
    {"dir", Presence::defaulted},
}};
constexpr RecordShape kShape{"FileEntry", kFields};

}  // namespace

// The lambda fills e field by field, and e is returned only when the whole record was read, so a
// caller never sees a half-filled entry.
std::expected<FileEntry, std::string> FileEntry::deserialize(const BufferedValue& v) {
  FileEntry e;
  auto r = read_record_buffered(v, kShape, [&](std::size_t i, const BufferedValue& f) -> std::expected<void, std::string> {
    switch (i) {
      case 0: return assign_field(e.i, read_u32_field, f);
      case 1: return assign_field(e.path, read_str_field, f);
      case 2: return assign_field(e.size, read_u64_field, f);
      default: return assign_field(e.dir, read_bool_field, f);
    }
  });
  if (!r) return std::unexpected(r.error());
  return e;
}

// Writes size and dir even when they are 0 and false.
void write_file_entry(std::string& out, const FileEntry& e) {
  ObjectWriter w(out);
  write_u32_field(w, "i", e.i);
  write_str_field(w, "path", e.path);
  write_u64_field(w, "size", e.size);
  write_bool_field(w, "dir", e.dir);
  w.finish();
}

}  // namespace tqv_core::records
