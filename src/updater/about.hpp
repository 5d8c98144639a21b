// What the About view shows of the running program: version, build date,
// build target, the system's name and the signer of the program file. The
// system queries block and run on the blocking pool.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "updater/app_handle.hpp"
#include "updater/build_target.hpp"
#include "updater/update_records.hpp"

namespace farlin_remote_lib::updater {

inline constexpr std::string_view kBuildDate = "2026-10-22";
inline constexpr std::string_view kOsFallback = "Linux";

// PRETTY_NAME of an os-release text, unquoted and unescaped as os-release(5)
// reads it; none when the key is absent.
std::optional<std::string> pretty_name(std::string_view os_release_text);
// Trims Unicode white space at both ends.
std::string trim_white_space(std::string_view text);
// The system's name from the first file that exists (bytes that are not
// UTF-8 become U+FFFD), trimmed; "Linux" when missing or blank.
std::string os_version_from(const std::filesystem::path& primary, const std::filesystem::path& fallback);
// /etc/os-release, else /usr/lib/os-release.
std::string os_version();
// An ELF program carries no code signature: always none (shown "unsigned").
std::optional<std::string> signer_subject();

using AboutProbe = std::function<std::pair<std::string, std::optional<std::string>>()>;
// os_version, then signer_subject, on the calling thread.
std::pair<std::string, std::optional<std::string>> about_probe();

// The probe on the blocking pool; a probe that throws gives os "" and no
// signer. Never fails.
boost::asio::awaitable<AboutInfo> about_info(AppHandle& app, AboutProbe probe = about_probe);

}  // namespace farlin_remote_lib::updater
