// The clipboard and file-transfer state behind a viewer window's clipx_
// commands: the local offer (files copied on this computer, which the page
// serves to its host piece by piece with a running SHA-256) and the receive
// offers (host offers written into a folder below the receive root).
//
// Each viewer window has its own ClipX (ClipXWindows): two windows talk to
// two hosts, whose offer ids may be the same, and one window's local offer
// must not change under the other's download. Each half has one lock, held
// through the file work of one command; no call holds both.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sodium.h>

#include "clip/walk.hpp"

namespace farlin_remote_lib::clipx {

inline constexpr std::string_view kTarget = "farlin_remote_lib::clipx";
// The most one clipx_read returns.
inline constexpr std::size_t kReadChunk = 65536;
// The largest clipboard image either way (PNG bytes).
inline constexpr std::size_t kMaxImageBytes = 20971520;

// One item of an offer as the page sees it.
struct Item {
  std::uint64_t i = 0;
  std::string path;  // relative, "/" between parts
  std::uint64_t size = 0;
  bool dir = false;
  bool operator==(const Item&) const = default;
};

// A local offer as the walk found it: the items and, at the same index,
// the real path of each file (none for a folder, which has no bytes).
struct LocalList {
  std::vector<Item> items;
  std::vector<std::optional<std::filesystem::path>> paths;
};

// The walk of one copied item, appending to `out`: only folders and regular
// files (links, FIFOs, sockets, devices are skipped), names in byte order,
// a folder before its contents; "too_large" past 10,000 items or 4 GiB of
// file data, the system's text for an item that cannot be examined.
std::expected<void, std::string> collect_offer_items(const std::filesystem::path& base, const std::string& rel,
                                                     tqv_core::clip::WalkResult& out, std::uint64_t& total);

// The path texts of a clipboard file list (or of the test hook) walked in
// order: every leading "file://" removed, texts without a parent or a last
// name skipped.
std::expected<LocalList, std::string> list_offer(const std::vector<std::string>& texts);

// An item path of a host offer as a relative path, or none: empty, with a
// backslash, ":" or NUL, beginning with "/", a first part "." or any part
// "..". Empty parts and later "." parts are dropped ("a//b" is "a/b").
std::optional<std::filesystem::path> safe_rel_path(std::string_view text);

// A header value "x-id" or "x-i": an optional "+" and decimal digits that
// fit in 64 bits, all characters visible ASCII or tabs.
std::optional<std::uint64_t> header_number(std::string_view value);

// "2024-03-05_14-07-09-12" for offer 12 begun at that UTC second.
std::string offer_folder_name(std::chrono::system_clock::time_point when, std::uint32_t id);

// Where received offers go: "Tovana" in the user's download folder, or,
// without one, $XDG_CACHE_HOME/farlin-remote/Tovana (each level a 0700
// folder of ours: the shared temporary folder would let other users plant
// links). Made when missing.
std::expected<std::filesystem::path, std::string> ensure_receive_root();
// The same path without making anything.
std::optional<std::filesystem::path> receive_root_path();

// The folder to show for clipx_reveal: it must exist below the receive root
// as a folder, no part of it may be ".." or a symbolic link below the root,
// and its real path must lie inside the root's real path, part by part.
// "bad_path" otherwise.
std::expected<std::filesystem::path, std::string> reveal_target(const std::filesystem::path& root,
                                                                std::string_view dir);

std::string sha256_hex(const crypto_hash_sha256_state& state);

// What clipx_recv_done needs once the offer has left the table.
struct FinishedOffer {
  std::filesystem::path folder;
  std::vector<std::filesystem::path> top_items;  // folder joined with each top-level name
};

class ClipX {
 public:
  ClipX() = default;
  ClipX(const ClipX&) = delete;
  ClipX& operator=(const ClipX&) = delete;

  // The local offer.
  void replace_local(std::vector<std::optional<std::filesystem::path>> paths);
  std::expected<std::string, std::string> read(std::uint64_t i, std::uint64_t offset);
  std::expected<std::string, std::string> read_sha(std::uint64_t i);
  bool has_local();

  // The receive offers; `root` is the receive root (made already).
  std::expected<void, std::string> begin(const std::filesystem::path& root, std::uint32_t id,
                                         const std::vector<Item>& items, std::chrono::system_clock::time_point now);
  std::expected<void, std::string> chunk(std::uint32_t id, std::uint64_t i, std::string_view bytes);
  std::expected<void, std::string> file_end(std::uint32_t id, std::uint64_t i, std::string_view sha256);
  // Takes the offer out: "unknown_offer", or "incomplete" (folder deleted).
  std::expected<FinishedOffer, std::string> finish(std::uint32_t id);
  void cancel(std::uint32_t id);
  // The folder of a receive offer still in the table (tests, diagnostics).
  std::optional<std::filesystem::path> folder_of(std::uint32_t id);

  // The window has closed: unfinished receive offers are cancelled (their
  // folders removed) and the local offer dropped.
  void close();

 private:
  struct ReadHash {
    std::uint64_t next_offset = 0;
    crypto_hash_sha256_state hasher{};
  };
  struct LocalOffer {
    std::vector<std::optional<std::filesystem::path>> paths;
    std::map<std::uint64_t, ReadHash> read_hashes;
  };
  struct Target {
    std::filesystem::path rel_path;
    std::uint64_t expected_size = 0;
    crypto_hash_sha256_state hasher{};
  };
  struct ReceiveOffer {
    std::filesystem::path folder;
    std::map<std::uint64_t, Target> targets;
    std::vector<std::string> top_names;
  };

  void cancel_locked(std::uint32_t id);

  std::mutex local_mutex_;
  std::optional<LocalOffer> local_;
  std::mutex receive_mutex_;
  std::map<std::uint32_t, ReceiveOffer> receives_;
};

// The ClipX of each viewer window, made at its first clipx_ command.
class ClipXWindows {
 public:
  std::shared_ptr<ClipX> for_window(const std::string& label);
  // Drops the window's state (ClipX::close); nothing for an unknown label.
  void close_window(const std::string& label);

 private:
  std::mutex mutex_;
  std::map<std::string, std::shared_ptr<ClipX>> windows_;
};

}  // namespace farlin_remote_lib::clipx
