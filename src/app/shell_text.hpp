// The texts the shell makes for its windows and its logs: page addresses,
// viewer targets, window titles, the start line. Plain functions, no window
// system, so that every rule is tested on its own.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "app/build_settings.hpp"

namespace farlin_remote_lib::shell {

// The project's version (the top-level CMakeLists.txt).
inline constexpr std::string_view kAppVersion = app_context::kVersion;
inline constexpr std::string_view kMainTitle = "Tovana";
inline constexpr std::string_view kTestTitle = "Tovana (TEST)";
inline constexpr std::string_view kIdFormatError = "err.id_format";
inline constexpr std::size_t kViewerMessageMax = 300;  // characters

// ASCII letters, digits, "-", "." and "_" as they are; every other byte as
// "%" and two upper-case hex digits.
void url_escape(std::string_view bytes, std::string& out);

// A device id (nine ASCII digits) or an alias ("<name>@fl"), or
// "err.id_format".
std::expected<std::string, std::string> parse_viewer_target(std::string_view text);

// "viewer.html?target=..." with "@" as "%40", the quality (one of "auto",
// "best", "speed", "balanced") and "&fit=0" when asked for.
std::string viewer_address(std::string_view target, const std::optional<std::string>& quality, bool no_fit);
std::string accept_address(std::string_view session);
// "123 456 789 - Tovana" for a device id, else "<target> - Tovana".
std::string viewer_title(std::string_view target);
// The request message trimmed and cut to its first 300 characters; none
// when nothing is left.
std::optional<std::string> viewer_message(std::string_view message);

// A desktop notification's body as plain text: a notification service that
// reads markup in bodies ("body-markup" among its capabilities) gets "&", "<"
// and ">" as entities, so a caller's name or chat text never becomes markup.
std::string notification_body(std::string_view body, bool service_reads_markup);

// The update log's start line from last_version's text ("" when unread).
std::string start_line(std::string_view version, bool background, std::string_view last_version);

}  // namespace farlin_remote_lib::shell
