// The host's reader of "clip-bin": the viewer's clipboard images and the
// files of its offers arrive there as blobs (a "blob" header, binary chunks,
// "blob_end" with the SHA-256, or "blob_abort"). One blob is open at a time;
// its chunks are hashed and written as they come. A file that ends intact
// counts for its offer (each index once) and the last one completes it; one
// that fails its size or digest cancels the offer with "checksum". A blob
// that does not end intact leaves no file behind, however it ends. An image
// is decoded and put on the host clipboard.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "clip/channel_handle.hpp"
#include "clip/clip_session.hpp"
#include "clip/offer_folder.hpp"
#include "records/bin_msg.hpp"

namespace tqv_core::clip {

// Larger images are not taken (20 MiB is).
inline constexpr std::uint64_t kMaxImageBlob = 20971520;

struct FileTarget {
  std::filesystem::path path;  // for the log
  OfferFile file;
};
struct ImageTarget {
  std::vector<std::uint8_t> bytes;
};
// Counted and hashed, kept nowhere.
struct NoTarget {};
using BlobTarget = std::variant<NoTarget, FileTarget, ImageTarget>;

struct OpenBlob {
  std::uint32_t id = 0;
  std::string kind;
  BlobTarget target;
  std::optional<std::uint32_t> offer;
  std::optional<std::uint32_t> index;
  std::uint64_t size = 0;
  std::uint64_t received = 0;
  records::Sha256 digest;
};

// Reads the channel until it ends (none, or a close notice).
boost::asio::awaitable<void> receive_clip_blobs(ClipSessionPtr clip, ChannelHandlePtr bin);

// Where a new blob goes: a file of an accepted offer (with the files
// permission; entry i, not a folder, not arrived yet, of the announced
// size), an image (with the clipboard permission, at most 20 MiB), or nowhere.
// `create_error`, when given, gets the errno of a file of the offer that
// could not be made (0 otherwise).
BlobTarget open_blob_target(ClipSession& clip, std::string_view kind, std::uint64_t size,
                            std::optional<std::uint32_t> offer, std::optional<std::uint32_t> index,
                            int* create_error = nullptr);

// The reason a viewer is given when a file of its offer cannot be written.
std::string write_failure_reason(int error);

// Counts received bytes of an incoming offer; at most every 250 ms a
// "progress" event goes to the application (nothing to the viewer).
void add_progress(ClipSession& clip, std::uint32_t offer, std::uint64_t bytes);

// Deletes a partial file and frees the blob's buffers.
void discard_blob(OpenBlob& blob);

}  // namespace tqv_core::clip
