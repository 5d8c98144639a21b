// The setup step: runs once on the GUI thread before the event loop, after
// the main window exists.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "app/app.hpp"

namespace farlin_remote_lib {

// The data directory: TQV_DATA_DIR's value whenever it is present, else the
// user's application-data folder; an error when that cannot be determined.
std::expected<std::filesystem::path, std::string> data_directory();

// Where the log goes: the data directory's "logs" for a test instance, else
// the core's log folder; none when neither can be determined.
std::optional<std::filesystem::path> log_directory();

// The web engine cannot keep its sandbox as root and ends at once with a
// line of its own. Started as root (euid 0) without the engine's switch
// (--no-sandbox among the arguments or in chromium_flags, or disable_sandbox
// "1"), the reason to refuse the start; none otherwise.
std::optional<std::string> root_without_sandbox(unsigned euid, const std::vector<std::string>& args,
                                                const char* chromium_flags, const char* disable_sandbox);

// Only a missing data directory fails; everything after it is best effort.
std::expected<void, std::string> setup_app(App& app);

}  // namespace farlin_remote_lib
