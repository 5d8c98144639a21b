// The viewer asks for the files of a host offer ("files_get"): they go out
// at once for an own device of the user whose owner lets such devices copy
// files, otherwise only once the host user allows it (within 60 s). Each
// file is one blob on "clip-bin", then "files_done" on "control". Every
// stage is reported to the application, and all but progress to the viewer.
#pragma once

#include <chrono>
#include <cstdint>

#include <boost/asio/awaitable.hpp>

#include "clip/clip_session.hpp"

namespace tqv_core::clip {

inline constexpr auto kHostAnswerLimit = std::chrono::seconds(60);
// "files_done" travels on "control" and would overtake file bytes still
// queued on "clip-bin"; it waits until they are gone, this long at most.
inline constexpr auto kBinFlushLimit = std::chrono::seconds(10);
inline constexpr auto kBinFlushPoll = std::chrono::milliseconds(10);

// The task of one "files_get" for the host offer `id`. With `acked` the
// viewer acknowledges the file blobs, and they go no further ahead of it
// than the session's window.
boost::asio::awaitable<void> serve_files_get(ClipSessionPtr clip, std::uint32_t id, bool acked = false);

}  // namespace tqv_core::clip
