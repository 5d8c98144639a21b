// The release manifest the update endpoints publish:
//   {"version":"0.1.13","notes":"…","platforms":{"linux-x86_64":
//     {"url":"https://…","signature":"<text of the .minisig file>","size":N}}}
// read with the strict reader; "size" is optional, other members ignored.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "updater/app_handle.hpp"
#include "updater/build_target.hpp"

namespace farlin_remote_lib::updater {

// This build's entry in "platforms".
inline constexpr std::string_view kPlatformKey = kBuildTarget;

// The release for this platform; a bad version, no entry for this platform
// or an address that is not https is an error.
std::expected<Release, std::string> parse_manifest(std::string_view text);

// Accepts no charset, "utf-8" or "us-ascii" in a Content-Type value.
std::expected<void, std::string> check_charset(std::string_view content_type);

}  // namespace farlin_remote_lib::updater
