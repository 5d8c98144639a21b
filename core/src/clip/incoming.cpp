/*
 * Takes a viewer's file offer from its arrival to the host clipboard. accept_viewer_offer checks
 * the list, prepares the folder, compares the total with the free space and reports the start;
 * then it either finishes at once or stores the offer and asks for the files.
 * finish_incoming_offer takes ownership of an offer whose entries are all in place. Disk and
 * clipboard work goes to the blocking pool, apart from the short free-space query.
 */
#include "clip/incoming.hpp"

#include <algorithm>
#include <limits>
#include <sys/statvfs.h>

#include "async/runtime.hpp"
#include "clip/offer_folder.hpp"
#include "log/log.hpp"
#include "order/file_selection.hpp"
#include "order/safe_relative_path.hpp"

namespace tqv_core::clip {

namespace {

namespace asio = boost::asio;
constexpr std::string_view kTarget = "tqv_core::clipsession";

// Compares with the distance to the maximum, so the test itself cannot wrap. Two sizes of 2^63
// would otherwise add up to 0 and pass the size limit.
std::uint64_t add_saturating(std::uint64_t a, std::uint64_t b) {
  return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

std::uint64_t offer_total(const std::vector<records::FileEntry>& entries) {
  std::uint64_t total = 0;
  for (const auto& e : entries) total = add_saturating(total, e.size);
  return total;
}

// The bytes this user can still write below `folder`; none when the file
// system does not say.
std::optional<std::uint64_t> room_at(const std::filesystem::path& folder) {
  // f_bavail leaves out blocks reserved for privileged users and is counted in units of f_frsize.
  struct statvfs vfs {};
  if (::statvfs(folder.c_str(), &vfs) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(vfs.f_bavail) * static_cast<std::uint64_t>(vfs.f_frsize);
}

}  // namespace

// Because each i must equal its position, an accepted list has no gaps or repeated indexes: 0, 1,
// 2 passes, 0, 2 is "bad_path". A total of exactly 4 GiB is still accepted.
std::optional<std::string> check_viewer_offer(const std::vector<records::FileEntry>& entries) {
  if (entries.empty() || entries.size() > kMaxOfferEntries) return "bad_offer";
  for (std::size_t k = 0; k < entries.size(); ++k) {
    if (entries[k].i != k || !order::safe_relative_path(entries[k].path)) return "bad_path";
  }
  if (offer_total(entries) > kMaxOfferBytes) return "too_large";
  return std::nullopt;
}

asio::awaitable<void> accept_viewer_offer(ClipSessionPtr clip, std::uint32_t id,
                                          std::vector<records::FileEntry> entries) {
  if (auto reason = check_viewer_offer(entries)) {
    TQV_WARN(kTarget, "schowek: odrzucona oferta {} ({})", id, *reason);
    const records::HostMsg refusal{records::HostMsg::FilesCancel{id, *reason}};
    co_await clip->send_control(refusal);
    co_return;
  }
  const std::uint64_t total = offer_total(entries);

  auto folder = clip->clip_temp_dir(id);
  std::expected<void, std::string> prepared;
  if (folder) {
    // The job gets its own copy of the entries, as they are needed again below for the count, the
    // report and the stored offer.
    auto prepare = [dir = *folder, entries] { return prepare_offer_folder(dir, entries); };
    prepared = co_await async::run_blocking(*clip->runtime.blocking, std::move(prepare));
  }
  if (!folder || !prepared) {
    // clip_temp_dir names the level it could not make.
    if (!folder) TQV_WARN(kTarget, "schowek: {}", folder.error());
    else TQV_WARN(kTarget, "schowek: {}: {}", folder->string(), prepared.error());
    const records::HostMsg refusal{records::HostMsg::FilesCancel{id, "write_error"}};
    co_await clip->send_control(refusal);
    co_return;
  }
  // An offer larger than the room left would fail part way: refused now,
  // with the reason the viewer shows.
  if (auto room = room_at(*folder); room && total > *room) {
    TQV_WARN(kTarget, "schowek: oferta {} ({} B) nie zmiesci sie ({} B wolne)", id, total, *room);
    // The folder was already made for the space query, so a refusal here has to remove it again.
    auto remove = [dir = *folder] {
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
    };
    co_await async::run_blocking(*clip->runtime.blocking, std::move(remove));
    const records::HostMsg refusal{records::HostMsg::FilesCancel{id, "no_space"}};
    co_await clip->send_control(refusal);
    co_return;
  }

  // Folders carry no blob and are not counted: two files and one folder give 2. This must come
  // before the entries are moved into the offer.
  const auto files_left =
      static_cast<std::uint64_t>(std::count_if(entries.begin(), entries.end(), [](const auto& e) { return !e.dir; }));
  co_await clip->report_transfer(id, "to_host", "start", entries, 0, total);

  IncomingOffer offer{std::move(entries), *folder, clip->runtime.clock->now(), total, 0, files_left, {}};
  // With no file to wait for, no arriving blob would ever complete the offer.
  if (files_left == 0) {
    co_await finish_incoming_offer(*clip, id, std::move(offer));
    co_return;
  }
  {
    // Stored before "files_get" goes out, so the offer can be found when the first file arrives.
    // The block releases the lock before the next co_await. An earlier offer under the same id is
    // replaced.
    std::lock_guard lock(clip->incoming_mutex);
    clip->incoming.insert_or_assign(id, std::move(offer));
  }
  const records::HostMsg ask{records::HostMsg::FilesGet{id}};
  co_await clip->send_control(ask);
}

asio::awaitable<void> finish_incoming_offer(ClipSession& clip, std::uint32_t id, IncomingOffer offer) {
  auto items = order::collect_top_level_paths(offer.entries, offer.folder);
  // Only neighbours are merged: a, a, b, a becomes a, b, a.
  items.erase(std::unique(items.begin(), items.end()), items.end());
  const std::size_t count = items.size();
  auto platform = clip.platform;
  // Sets and reads back in one job; the list as the platform returns it is what gets remembered,
  // because later comparisons are made with what the clipboard reads as, not with what was
  // written.
  auto put_on_clipboard = [platform, items = std::move(items)] {
    platform->set_clipboard_files(items);
    return platform->clipboard_files();
  };
  auto now_on_clipboard = co_await async::run_blocking(*clip.runtime.blocking, std::move(put_on_clipboard));
  clip.snapshot_files.set(std::move(now_on_clipboard));
  TQV_INFO(kTarget, "schowek: oferta {} gotowa - {} pozycji w schowku", id, count);
  co_await clip.report_transfer(id, "to_host", "done", offer.entries, offer.total, offer.total);
}

}  // namespace tqv_core::clip
