// The update log: logs/update.log beside identity.json, one line per start
// and update step.
#pragma once

#include <filesystem>
#include <string_view>

namespace farlin_remote_lib {

// Logs "aktualizacja: {}" and appends "<UTC time> v<version> <message>" with
// control characters escaped as in the core log; failures are ignored.
void log_update(const std::filesystem::path& data_dir, std::string_view message);

}  // namespace farlin_remote_lib
