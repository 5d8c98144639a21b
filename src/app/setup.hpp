// The setup step: runs once on the GUI thread before the event loop, after
// the main window exists.
#pragma once

#include <expected>
#include <string>

#include "app/app.hpp"

namespace farlin_remote_lib {

// The data directory: TQV_DATA_DIR's value whenever it is present, else the
// user's application-data folder; an error when that cannot be determined.
std::expected<std::filesystem::path, std::string> data_directory();

// Only a missing data directory fails; everything after it is best effort.
std::expected<void, std::string> setup_app(App& app);

}  // namespace farlin_remote_lib
