// How an update job ends its installation step: on failure the pages and the
// update log are told and the host service comes back online; on success the
// last line before the restart.
#pragma once

#include <atomic>
#include <string>
#include <string_view>

#include "updater/app_handle.hpp"

namespace farlin_remote_lib::updater {

// Logs the message, emits "update-state" failed, stores check_failed and
// starts the host service; returns a copy of the message. With `host_back`
// (an installation attempt's flag) the host is started only when the
// attempt has not brought it back already.
std::string fail_update(AppHandle& app, std::string_view version, std::string_view message,
                        std::atomic<bool>* host_back = nullptr);

// "zainstalowano {}, restart"
std::string log_installed(std::string_view version);

}  // namespace farlin_remote_lib::updater
