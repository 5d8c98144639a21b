// The pages built into the program: each file's path (without the leading
// "/") and its brotli bytes, and the hashes of every script file in the
// form the policy lists them ("'sha256-<base64>'", ascending).
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

namespace farlin_remote_lib::pages {

struct PageEntry {
  std::string_view path;
  const unsigned char* data;
  std::size_t size;      // stored (compressed) bytes
  std::size_t original;  // bytes once decompressed
};

// Sorted by path. Generated from the page build.
std::span<const PageEntry> embedded_pages();
std::span<const std::string_view> script_hashes();

}  // namespace farlin_remote_lib::pages
