// Folders that only this user can reach, for files a viewer sends us. The
// shared temporary folder would let another local user pre-create or link
// our folder before we do.
#pragma once

#include <expected>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <string_view>

namespace tqv_core::clip {

// $XDG_CACHE_HOME when it is an absolute path, else ~/.cache.
std::filesystem::path user_cache_root();

// base/level1/level2/...: the base must be (or is made as) a folder of this
// user; every level below it is made 0700 when missing and must be a real
// folder of ours, not a link (group and other access is taken away). The
// error is the system's text or says which level is not ours.
std::expected<std::filesystem::path, std::string> ensure_private_dirs(const std::filesystem::path& base,
                                                                      std::initializer_list<std::string_view> levels);

}  // namespace tqv_core::clip
