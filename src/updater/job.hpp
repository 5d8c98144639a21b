// One pass of the update procedure: check, download with progress, verified
// package; the installation step takes it from there.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "updater/app_handle.hpp"

namespace farlin_remote_lib::updater {

inline constexpr std::chrono::milliseconds kRequestLimit{300'000};

// Download progress shared by the job and its chunk callback.
struct DownloadProgress {
  std::mutex mutex;
  std::uint64_t downloaded = 0;
  std::uint64_t total = 0;  // the content length last reported; 0: none
  std::uint8_t last_tens = 0;
};

// One received piece: updates the progress, logs "pobrano {}%" at each new
// tenth and emits "update-state" downloading.
void on_download_piece(AppHandle& app, const std::string& version, DownloadProgress& progress, std::uint64_t length,
                       std::optional<std::uint64_t> content_length);

// None when no newer release exists; else the failure text. Never returns
// after a successful installation.
boost::asio::awaitable<std::optional<std::string>> run_update_job(AppHandle& app);

}  // namespace farlin_remote_lib::updater
