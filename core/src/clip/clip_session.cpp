/*
 * Holds the state one session shares with its clipboard tasks: channels, permissions, pending
 * requests, offers in both directions and the transfer history. Transfer reports fan out to the
 * history, the host's event queue and the viewer's control channel. Blocking platform and disk
 * work goes to the pool when awaited, and clipboard writes are queued on a strand of it. Locks are
 * held just long enough to copy or move something out, and awaits come after they are released.
 */
#include "clip/clip_session.hpp"

#include <system_error>
#include <tuple>

#include <boost/asio/post.hpp>

#include "async/runtime.hpp"
#include "clip/private_dir.hpp"
#include "log/log.hpp"
#include "order/clip_selection.hpp"
#include "order/file_selection.hpp"
#include "order/text_helpers.hpp"

namespace tqv_core::clip {

namespace {

namespace asio = boost::asio;
constexpr std::string_view kTarget = "tqv_core::clipsession";

nlohmann::json files_to_json(const FileSizes& files) {
  auto out = nlohmann::json::array();
  for (const auto& [path, size] : files) out.push_back(nlohmann::json::array({path, size}));
  return out;
}

}  // namespace

// A time before the epoch gives 0; cast to unsigned, a negative count would turn into a huge one.
// 1.5 s after the epoch gives 1500.
std::uint64_t unix_millis(std::chrono::system_clock::time_point at) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch()).count();
  return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
}

std::shared_ptr<ClipSession> ClipSession::create(std::string session, platform::PlatformPtr platform,
                                                 std::shared_ptr<PermCell> perm,
                                                 async::QueueSender<host::SessionEvent> events, ClipRuntime runtime) {
  return std::shared_ptr<ClipSession>(
      new ClipSession(std::move(session), std::move(platform), std::move(perm), std::move(events), std::move(runtime)));
}

// A null perm_ is replaced by an empty cell, so current_perm() can dereference it without a check.
ClipSession::ClipSession(std::string session_, platform::PlatformPtr platform_, std::shared_ptr<PermCell> perm_,
                         async::QueueSender<host::SessionEvent> events_, ClipRuntime runtime_)
    : session(std::move(session_)),
      platform(std::move(platform_)),
      perm(perm_ ? std::move(perm_) : std::make_shared<PermCell>()),
      events(std::move(events_)),
      runtime(std::move(runtime_)),
      window(runtime.clock) {
  // The strand keeps clipboard writes in the order they were asked for, though the pool may have
  // several threads. Without a pool, writes_ stays empty and writes run on the caller's thread.
  if (runtime.blocking) writes_.emplace(boost::asio::make_strand(runtime.blocking->get_executor()));
}

void ClipSession::write_clipboard_text(std::string text) {
  auto platform_ = platform;
  // Counted before the write is posted, so one still queued already shows as outstanding in
  // write_count().
  write_counters_->asked.fetch_add(1);
  // Captures the platform and the counters rather than the session, so a queued write can still
  // run after the session is gone.
  auto write = [platform_, counters = write_counters_, text = std::move(text)] {
    platform_->set_clipboard_text(text);
    counters->done.fetch_add(1);
  };
  if (writes_) boost::asio::post(*writes_, std::move(write));
  else write();
}

ClipSession::WriteCount ClipSession::write_count() const {
  // Done first: a write that ends between the two loads still counts as
  // outstanding.
  const std::uint64_t done = write_counters_->done.load();
  return WriteCount{write_counters_->asked.load(), done};
}

records::Perm ClipSession::current_perm() const { return perm->get().value_or(records::Perm{}); }

void ClipSession::set_control(ChannelHandlePtr handle) {
  std::lock_guard lock(control_mutex_);
  control_ = std::move(handle);
}

// The first handle stays: a later one is refused with false, while set_control() replaces what it
// had.
bool ClipSession::set_bin(ChannelHandlePtr handle) {
  std::lock_guard lock(bin_mutex_);
  if (bin_) return false;
  bin_ = std::move(handle);
  return true;
}

// Returns a shared hold, so a caller can await a send without the lock, and the channel lives on
// even if set_control() swaps it meanwhile.
ChannelHandlePtr ClipSession::control() const {
  std::lock_guard lock(control_mutex_);
  return control_;
}

ChannelHandlePtr ClipSession::bin() const {
  std::lock_guard lock(bin_mutex_);
  return bin_;
}

void ClipSession::push_transfer_event(std::uint32_t id, std::string_view dir, std::string_view kind, FileSizes files,
                                      std::uint64_t done, std::uint64_t total, std::string_view state) const {
  host::TransferEvent ev{session, id, std::string(dir), std::string(kind), std::move(files), done, total,
                         std::string(state)};
  (void)events.send(host::SessionEvent{std::move(ev)});
}

void ClipSession::append_record(std::uint32_t id, std::string_view dir, std::string_view state,
                                const FileSizes* files, std::uint64_t total, std::uint64_t done) {
  nlohmann::json data = {{"id", id}, {"dir", dir}, {"state", state}, {"total", total}, {"done", done}};
  // A null list leaves the key out; an empty one is written as an empty array.
  if (files) data["files"] = files_to_json(*files);
  TransferRecord record{unix_millis(std::chrono::system_clock::now()), std::move(data)};
  std::lock_guard lock(history_mutex_);
  history_.push_back(std::move(record));
}

std::vector<TransferRecord> ClipSession::take_events() {
  std::lock_guard lock(history_mutex_);
  // Leaves the history empty, so each record is handed out once.
  return std::exchange(history_, {});
}

// Best effort: with no control channel set, or when the send fails, the message is dropped and the
// caller is not told.
asio::awaitable<void> ClipSession::send_control(const records::HostMsg& msg) {
  ChannelHandlePtr channel = control();
  if (!channel) co_return;
  std::string text = msg.serialize();
  (void)co_await channel->send_text(std::move(text));
}

asio::awaitable<void> ClipSession::report_transfer(std::uint32_t id, std::string_view dir, std::string_view state,
                                                   const std::vector<records::FileEntry>& entries,
                                                   std::uint64_t done, std::uint64_t total) {
  FileSizes files;
  // The file list goes out with "start" alone; later states carry an empty one and are matched by
  // id.
  if (state == "start") files = order::collect_file_sizes(entries);
  // Progress goes to the event queue and the viewer but not into the history, which would
  // otherwise grow with every step of a transfer.
  if (state != "progress") append_record(id, dir, state, &files, total, done);
  push_transfer_event(id, dir, "files", files, done, total, state);
  // Moves the list out, so this must stay after the record and the event, which take their copies
  // above.
  records::HostMsg msg{records::HostMsg::Xfer{id, std::string(dir), std::move(files), total, done, std::string(state)}};
  co_await send_control(msg);
}

void ClipSession::answer_request(std::uint32_t id, bool allow) {
  async::OneShotSender<bool> waiter;
  {
    std::lock_guard lock(requests_mutex);
    auto it = requests.find(id);
    if (it == requests.end()) return;
    // Taken out of the map under the lock and answered after it is released. A second answer for
    // the same id finds no entry and does nothing.
    waiter = std::move(it->second);
    requests.erase(it);
  }
  (void)waiter.send(allow);
}

// Reads the clipboard in one go on the pool and keeps a fingerprint in place of the image, none
// when there is no image. It needs runtime.blocking, with no inline fallback like that of
// write_clipboard_text().
asio::awaitable<void> ClipSession::snapshot_clipboard() {
  auto platform_ = platform;
  auto read = [platform_] {
    auto files = platform_->clipboard_files();
    const std::optional<std::uint64_t> takes = platform_->clipboard_takes();
    std::optional<std::uint64_t> fingerprint;
    if (auto image = platform_->clipboard_image_shared()) {
      fingerprint = image_fingerprint(image->width, image->height, image->bytes);
    }
    return std::make_tuple(std::move(files), takes, fingerprint);
  };
  auto [files, takes, fingerprint] = co_await async::run_blocking(*runtime.blocking, std::move(read));
  snapshot_files.set(std::move(files));
  snapshot_takes.set(takes);
  snapshot_image.set(fingerprint);
}

// The id is looked up among the host's offers and the incoming ones, and an unknown id is no
// error: the viewer is still told when a reason is given. The reason is a view read after other
// awaits, so its text must outlive the whole call.
asio::awaitable<void> ClipSession::cancel(std::uint32_t id, std::optional<std::string_view> reason) {
  {
    std::lock_guard lock(host_offers_mutex);
    // Set before the poke below: a sender woken first could read false and go back to waiting. The
    // entry itself stays in the map.
    if (auto it = host_offers.find(id); it != host_offers.end()) it->second.cancel->store(true);
  }
  // A sender of the offer waiting for the viewer's acknowledgements sees the flag now.
  window.poke();
  std::optional<IncomingOffer> removed;
  {
    std::lock_guard lock(incoming_mutex);
    if (auto it = incoming.find(id); it != incoming.end()) {
      // Moving the offer out lets the folder removal and the report run without the lock, and a
      // second cancel finds nothing to report again.
      removed = std::move(it->second);
      incoming.erase(it);
    }
  }
  if (removed) {
    auto folder = removed->folder;
    auto remove_folder = [folder] {
      std::error_code ec;  // a folder that stays is reported as cancelled all the same
      std::filesystem::remove_all(folder, ec);
    };
    co_await async::run_blocking(*runtime.blocking, std::move(remove_folder));
    co_await report_transfer(id, "to_host", "cancelled", removed->entries, removed->done, removed->total);
  }
  if (reason) {
    records::HostMsg msg{records::HostMsg::FilesCancel{id, std::string(*reason)}};
    co_await send_control(msg);
  }
}

asio::awaitable<void> ClipSession::revoke(records::Perm granted) {
  // Ids are gathered first and cancelled after both locks are released, because cancel() takes the
  // same mutexes and suspends. With files denied and files_from_host granted, just the incoming
  // offers are stopped.
  std::vector<std::uint32_t> ids;
  if (!granted.files) {
    std::lock_guard lock(incoming_mutex);
    ids = order::collect_incoming_offer_ids(incoming);
  }
  if (!granted.files_from_host) {
    std::lock_guard lock(host_offers_mutex);
    auto named = order::collect_host_offer_ids(host_offers);
    ids.insert(ids.end(), named.begin(), named.end());
  }
  for (const std::uint32_t id : ids) {
    TQV_INFO(kTarget, "schowek: transfer {} przerwany - odebrane uprawnienie", id);
    co_await cancel(id, "revoked");
  }
}

std::expected<std::filesystem::path, std::string> ClipSession::clip_temp_dir(std::uint32_t offer) const {
  const std::string folder = order::clip_folder_name(session);
  auto dir = ensure_private_dirs(user_cache_root(), {"farlin-remote", "clip", folder});
  if (!dir) return std::unexpected(dir.error());
  // The offer's own folder is only named here, not created: offer 7 gives a path ending in "7"
  // under the session's folder.
  return *dir / std::to_string(offer);
}

}  // namespace tqv_core::clip
