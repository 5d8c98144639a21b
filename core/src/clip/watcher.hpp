// The task that carries the host clipboard to the viewer. Once a second it
// looks at the host clipboard and hands on what changed: a new text at once
// as "clip", a new list of files as an offer ("files_offer"; the files go
// only when the viewer asks), a new image as one PNG blob on "clip-bin".
// What the viewer already has is remembered in the session's ClipSession
// (file list, image fingerprint) and in its last clipboard text, so what the
// viewer put on the host clipboard itself is never sent back.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "async/watch.hpp"
#include "clip/cells.hpp"
#include "clip/channel_handle.hpp"
#include "clip/clip_session.hpp"
#include "clip/png.hpp"
#include "platform/clipboard_image.hpp"

namespace tqv_core::clip {

inline constexpr auto kWatchPeriod = std::chrono::seconds(1);
// Larger PNGs are not sent (20 MiB is).
inline constexpr std::size_t kMaxImagePng = 20971520;

using ImageEncoder = std::function<std::expected<std::vector<std::uint8_t>, std::string>(const platform::ClipboardImage&)>;

// What the watcher uses of its session.
struct WatchShared {
  ClipSessionPtr clip;                             // platform, permissions, runtime, offers, snapshots
  std::shared_ptr<TextCell> last_clip_text;        // written by the viewer's "clip" handler too
  async::WatchReceiver<bool> ended;                // true (or its sender gone) once the session ends
  ImageEncoder encode = encode_png;
};

// Runs until the session ends: between cycles at once, during one when it is
// over (a blob on its way is finished). The first cycle comes at once; ticks
// missed during a long cycle come back to back.
boost::asio::awaitable<void> watch_host_clipboard(ChannelHandlePtr control, WatchShared shared);

// One cycle, for the task above.
boost::asio::awaitable<void> watch_cycle(const ChannelHandlePtr& control, const WatchShared& shared);

}  // namespace tqv_core::clip
