// Files the viewer copies to the host ("to_host"): the viewer offers them
// with "files_offer", we check the list, prepare the offer's folder and ask
// for the files with "files_get"; they arrive on "clip-bin" (receiver.hpp).
// When the last one is there intact, the offer's top-level items go on the
// host clipboard as a file list.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "clip/clip_session.hpp"
#include "clip/offers.hpp"
#include "records/file_entry.hpp"

namespace tqv_core::clip {

inline constexpr std::size_t kMaxOfferEntries = 10000;
inline constexpr std::uint64_t kMaxOfferBytes = 4294967296ULL;

// "bad_offer" (no entry, or more than 10,000), "bad_path" (an entry whose i
// is not its position, or whose path is refused), "too_large" (more than
// 4 GiB, the sum saturating); none for an offer that may be taken.
std::optional<std::string> check_viewer_offer(const std::vector<records::FileEntry>& entries);

// The task of one "files_offer". A refused offer leaves nothing behind and
// is answered with "files_cancel"; a folder that cannot be made with
// "write_error". An accepted one is reported "start" and either completes at
// once (folders only) or waits in `incoming` for its files.
boost::asio::awaitable<void> accept_viewer_offer(ClipSessionPtr clip, std::uint32_t id,
                                                 std::vector<records::FileEntry> entries);

// Puts the offer's top-level items on the host clipboard (the same item
// twice in a row only once), remembers the new file list so the watcher does
// not offer it back, and reports "done". The files stay on disk.
boost::asio::awaitable<void> finish_incoming_offer(ClipSession& clip, std::uint32_t id, IncomingOffer offer);

}  // namespace tqv_core::clip
