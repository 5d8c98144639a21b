// Creates a file that must never be overwritten, such as a key that others
// may already rely on: the content is written and flushed in a temporary
// sibling and hard-linked into place, so the target appears complete or not
// at all, and of two concurrent creators exactly one wins.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "fs/atomic_write.hpp"

namespace tqv_core::fs {

enum class CreateOutcome { Created, AlreadyExists };

// The parent folder must exist (it is not created). With Access::Owner the
// file is 0600 and a parent we own is narrowed to 0700. Errors are the
// system's error text; the temporary file never outlives the call.
std::expected<CreateOutcome, std::string> create_file_once(const std::filesystem::path& target,
                                                           std::string_view bytes,
                                                           Access access = Access::Shared);

}  // namespace tqv_core::fs
