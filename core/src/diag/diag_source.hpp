// Where the diagnostics report reads the machine: a root folder for the
// /proc, /sys and /etc files, and the few things that are not files (helper
// programs, file-system space, the processor architecture, the clock and the
// pause between processor samples). Tests point it at a fixture tree.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tqv_core::diag {

// The helper programs the report runs, each from a fixed absolute path.
enum class Tool { Lsblk, Journalctl };

// The tool's absolute path: the first of its known places that exists.
std::string tool_path(Tool tool);

struct Space {
  std::uint64_t total = 0;
  std::uint64_t free = 0;
};

struct DiagSource {
  std::filesystem::path root{"/"};
  // Output of a helper program, none when it failed (see run_hidden).
  std::function<std::optional<std::string>(Tool, const std::vector<std::string>&)> run_tool;
  // Size and free space of the file system mounted at a path.
  std::function<std::optional<Space>(const std::string& mount)> space;
  // uname's machine field.
  std::function<std::string()> machine;
  std::function<void(std::chrono::milliseconds)> sleep;
  // Seconds since the Unix epoch, 0 before it.
  std::function<std::uint64_t()> now_s;

  // The machine this process runs on; `root` is "/" unless given.
  static DiagSource system(std::filesystem::path root = "/");

  // A file below the root (path given without the leading slash), or none.
  std::optional<std::string> read(std::string_view relative) const;
  // The entry names of a folder below the root, sorted; empty when unreadable.
  std::vector<std::string> list(std::string_view relative) const;
};

}  // namespace tqv_core::diag
