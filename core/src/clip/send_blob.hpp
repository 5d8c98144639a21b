// One blob on the session's "clip-bin" channel: a "blob" header, the bytes in
// binary messages of at most 64 KiB, then "blob_end" with their SHA-256, or
// "blob_abort" when the transfer is cancelled. The sender holds the
// session's bin_lock from before the blob id is taken until after the
// closing frame, so blobs of different tasks (clipboard images, served
// files) take turns and never interleave; their ids rise on the channel.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "async/clock.hpp"
#include "clip/clip_session.hpp"

namespace tqv_core::clip {

// The bytes of one blob, read one chunk at a time.
class BlobSource {
 public:
  virtual ~BlobSource() = default;
  // The next at most 64 KiB; empty at the end. The error is the system's text.
  virtual boost::asio::awaitable<std::expected<std::vector<std::uint8_t>, std::string>> next_chunk() = 0;
};

// Bytes in memory (a clipboard image's PNG).
std::unique_ptr<BlobSource> memory_source(std::vector<std::uint8_t> bytes);

// A file opened for reading; each read runs on the blocking pool. Other
// processes may go on reading, writing and deleting it. A link or anything
// but a regular file is refused (it could have been swapped in since the
// offer was walked); the error is the system's text. At most `limit` bytes
// are read: a file that grew since it was offered (a log being written)
// still ends.
std::expected<std::unique_ptr<BlobSource>, std::string> open_file_source(
    const std::filesystem::path& path, const ClipRuntime& runtime,
    std::uint64_t limit = std::numeric_limits<std::uint64_t>::max());

// Progress of a file request across its files: every chunk read adds to
// done, and at most every 250 ms a "progress" transfer event goes to the
// application (none to the viewer).
struct BlobProgress {
  std::uint32_t offer = 0;
  std::uint64_t total = 0;
  std::uint64_t done = 0;
  async::Clock::time_point last;  // of the last progress event, or the start
};

inline constexpr auto kProgressEvery = std::chrono::milliseconds(250);

inline constexpr std::string_view kWindowClosed = "kanal clip-bin zamkniety";
inline constexpr std::string_view kWindowStalled = "podglad nie potwierdza odbioru";

// Sends one blob. kind is "image" (no offer, no index) or "file". The cancel
// flag, when given, is looked at once for every chunk read: when set, the
// chunk is not sent, "blob_abort" goes out and the result is "cancelled".
// Failures: "brak kanalu clip-bin" (nothing sent, no id taken), the WebRTC
// stack's text for a failed send, the system's text for a failed read. The
// caller keeps source, cancel and progress alive until the result.
//
// With `acked` the viewer answers the blob's bytes with "blob_ack", and a
// chunk goes only while it fits the session's window (blob_window.hpp); a
// cancel seen while waiting ends the blob as above. Further failures then:
// kWindowClosed when "clip-bin" ended meanwhile, kWindowStalled when the
// viewer stopped answering.
boost::asio::awaitable<std::expected<void, std::string>> send_blob(ClipSession& clip, std::string_view kind,
                                                                   std::uint64_t size,
                                                                   std::optional<std::uint32_t> offer,
                                                                   std::optional<std::uint32_t> index,
                                                                   BlobSource& source,
                                                                   const std::atomic<bool>* cancel,
                                                                   BlobProgress* progress,
                                                                   bool acked = false);

}  // namespace tqv_core::clip
