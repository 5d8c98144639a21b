// One entry of a list of offered files and folders, read inside the viewer's
// file offer and written inside the host's.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include "records/buffered_value.hpp"

namespace tqv_core::records {

struct FileEntry {
  std::uint32_t i = 0;    // the entry's number within its offer
  std::string path;       // relative, "/" between components
  std::uint64_t size = 0; // 0 for a folder
  bool dir = false;

  friend bool operator==(const FileEntry&, const FileEntry&) = default;
  static std::expected<FileEntry, std::string> deserialize(const BufferedValue& v);
};

// {"i":..,"path":..,"size":..,"dir":..}, all four keys always.
void write_file_entry(std::string& out, const FileEntry& e);

}  // namespace tqv_core::records
