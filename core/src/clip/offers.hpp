// The offers a session's clipboard exchange keeps: files the viewer is
// sending to the host, and host clipboard files offered to the viewer. Each
// table is keyed by the offer id and kept in id order, which is the order in
// which a permission withdrawal cancels them.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include "records/file_entry.hpp"

namespace tqv_core::clip {

// A viewer offer that was accepted and whose files are still arriving.
struct IncomingOffer {
  std::vector<records::FileEntry> entries;  // entry i at position i
  std::filesystem::path folder;             // where its files are written
  std::chrono::steady_clock::time_point last_progress;
  std::uint64_t total = 0;
  std::uint64_t done = 0;        // bytes received so far
  std::uint64_t files_left = 0;  // files not yet arrived intact
  // Indexes of the files that arrived intact: a file sent twice counts once.
  std::set<std::uint32_t> arrived{};
};

// Host clipboard files offered to the viewer. The files themselves go only
// when the viewer asks for them.
struct HostOffer {
  std::vector<records::FileEntry> entries;            // as the viewer may see them, in walk order
  std::vector<std::optional<std::filesystem::path>> paths;  // parallel; none for folders
  // Set when the transfer is cancelled; the file server and the blob sender
  // look at it once per chunk.
  std::shared_ptr<std::atomic<bool>> cancel = std::make_shared<std::atomic<bool>>(false);
  // Set when the offer went out without file names because the session
  // lacked files_from_host: a download then needs the local user's approval.
  bool needs_approval = false;
};

using IncomingOfferTable = std::map<std::uint32_t, IncomingOffer>;
using HostOfferTable = std::map<std::uint32_t, HostOffer>;

}  // namespace tqv_core::clip
