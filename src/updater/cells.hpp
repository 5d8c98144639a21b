// The updater's two process-wide cells: the update status that the pages
// read and are told of at every change, and the notice text that viewers
// receive before an installation.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "updater/app_handle.hpp"
#include "updater/update_records.hpp"

namespace farlin_remote_lib::updater {

// Stores the status, then emits "update-status" outside the lock. An equal
// status is stored and emitted again.
void set_update_status(AppHandle& app, UpdateStatus status);
UpdateStatus get_update_status();

void store_update_notice(std::string text);
// The stored notice with every "{s}" replaced by the countdown's seconds;
// none while nothing was stored. The cell keeps its placeholder.
std::optional<std::string> update_notice_for(std::string_view seconds = "30");
// Under the notice lock: the stored notice, filled, to every active
// session; nothing when none is stored.
void send_update_notice(AppHandle& app, std::string_view seconds);
// Replaces every "{s}" of the text.
std::string fill_notice(std::string_view text, std::string_view seconds);

// Tests only: back to the state at process start.
void reset_cells_for_tests();

}  // namespace farlin_remote_lib::updater
