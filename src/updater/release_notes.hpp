// The version and notes of the newest published release, read from the
// release manifest of the update endpoints (the first that gives a JSON
// document wins). It takes no part in the update cycle: no status, event,
// log line or file.
#pragma once

#include <expected>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "updater/app_handle.hpp"
#include "updater/settings.hpp"
#include "updater/update_records.hpp"

namespace farlin_remote_lib::updater {

// Blocking. Each endpoint gets at most 10 s to connect, 30 s in all and
// 1 MiB (less when the settings say so); any status is an answer. A body
// that is no JSON document counts as that endpoint's failure. The error is
// the last failure's text.
std::expected<ReleaseNotes, std::string> fetch_release_notes(const UpdaterSettings& settings);

// The same on the blocking pool, with the updater's endpoints.
boost::asio::awaitable<std::expected<ReleaseNotes, std::string>> release_notes(AppHandle& app);

}  // namespace farlin_remote_lib::updater
