// Reading a whole small state file.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace tqv_core::state {

enum class ReadFailure { Missing, Unreadable };

struct TextReadError {
  ReadFailure kind;
  std::string text;  // the system's error text
};

std::expected<std::string, TextReadError> read_text_file(const std::filesystem::path& file);

}  // namespace tqv_core::state
