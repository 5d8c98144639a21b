// The clipboard and file-transfer state of one host session, shared by the
// session task and its clipboard tasks (the host clipboard watcher, the
// tasks of viewer offers and file requests, the clip-bin receiver). It owns
// the three ways a transfer state is reported: "xfer" to the viewer, a
// transfer event to the application, and a record for the session summary.
//
// Every field has its own lock, held only for a short step that waits on
// nothing, and never two at once. bin_lock alone is held across waits: a blob
// sender owns "clip-bin" with it from its header to its end.
//
// Clipboard calls go to the blocking pool: the provider may have to wait for
// the desktop application's GUI thread, and no runtime thread may.
#pragma once

#include <atomic>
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
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <nlohmann/json.hpp>

#include "async/async_lock.hpp"
#include "async/clock.hpp"
#include "async/oneshot.hpp"
#include "async/queue.hpp"
#include "clip/blob_window.hpp"
#include "clip/cells.hpp"
#include "clip/channel_handle.hpp"
#include "clip/offers.hpp"
#include "host/session_event.hpp"
#include "platform/platform.hpp"
#include "records/file_entry.hpp"
#include "records/host_msg.hpp"
#include "records/perm.hpp"

namespace tqv_core::clip {

// Where the clipboard tasks run their blocking jobs and read the time.
struct ClipRuntime {
  boost::asio::thread_pool* blocking = nullptr;
  std::shared_ptr<async::Clock> clock;
};

// One transfer state kept for the session summary.
struct TransferRecord {
  std::uint64_t unix_ms = 0;  // 0 when the clock reads before 1970
  nlohmann::json data;        // {done, dir, files, id, state, total}, keys sorted
};

// (relative path, size) of the files of a transfer.
using FileSizes = std::vector<std::pair<std::string, std::uint64_t>>;

class ClipSession {
 public:
  static std::shared_ptr<ClipSession> create(std::string session, platform::PlatformPtr platform,
                                             std::shared_ptr<PermCell> perm,
                                             async::QueueSender<host::SessionEvent> events, ClipRuntime runtime);

  ClipSession(const ClipSession&) = delete;
  ClipSession& operator=(const ClipSession&) = delete;

  const std::string session;
  const platform::PlatformPtr platform;
  const std::shared_ptr<PermCell> perm;
  const async::QueueSender<host::SessionEvent> events;
  const ClipRuntime runtime;

  // A copy of the permissions; all false before authorisation.
  records::Perm current_perm() const;

  // ---- the two data channels ----
  // Set when the viewer opens "control".
  void set_control(ChannelHandlePtr handle);
  // Set when the viewer opens "clip-bin"; false (and nothing changed) when a
  // channel of that label is already stored.
  bool set_bin(ChannelHandlePtr handle);
  ChannelHandlePtr control() const;
  ChannelHandlePtr bin() const;
  // Whoever holds it owns "clip-bin" for sending (see send_blob).
  async::AsyncLock bin_lock;
  // File blobs the viewer acknowledges, and how far they may run ahead.
  BlobWindow window;

  // ---- offers in both directions ----
  std::mutex incoming_mutex;
  IncomingOfferTable incoming;  // viewer offers being received ("to_host")
  std::mutex host_offers_mutex;
  HostOfferTable host_offers;  // host clipboard offers ("from_host")

  // ---- what the viewer already has, so it is never offered back ----
  LockedCell<std::optional<std::uint64_t>> snapshot_image;  // image_fingerprint
  LockedCell<std::vector<std::filesystem::path>> snapshot_files;
  // Platform::clipboard_takes (read after the list) when snapshot_files was
  // last compared: a list that reads the same but was copied anew since is
  // new. None while no count was had.
  LockedCell<std::optional<std::uint64_t>> snapshot_takes;

  // ---- the host user's pending answers to viewer file requests ----
  std::mutex requests_mutex;
  std::map<std::uint32_t, async::OneShotSender<bool>> requests;

  // Ids of host offers and of outgoing blobs, one counter: within a session
  // no offer id equals a blob id. The first is 1.
  std::atomic<std::uint32_t> next_id{1};
  std::uint32_t take_id() { return next_id.fetch_add(1); }

  // Set for a session of one of the user's own devices while the host lets
  // such devices copy files without asking.
  std::atomic<bool> files_without_approval{false};

  // ---- reports ----
  // The transfer event to the application; dropped when the host service is gone.
  void push_transfer_event(std::uint32_t id, std::string_view dir, std::string_view kind, FileSizes files,
                           std::uint64_t done, std::uint64_t total, std::string_view state) const;
  // Appends a summary record; files none leaves the key out.
  void append_record(std::uint32_t id, std::string_view dir, std::string_view state, const FileSizes* files,
                     std::uint64_t total, std::uint64_t done);
  // Takes the records and leaves none.
  std::vector<TransferRecord> take_events();

  // One control message to the viewer; dropped without a word when there is
  // no control channel or the send fails.
  boost::asio::awaitable<void> send_control(const records::HostMsg& msg);
  // One transfer state, three ways: a summary record (not for "progress"),
  // the event, and "xfer". Only "start" lists the files (folders left out).
  boost::asio::awaitable<void> report_transfer(std::uint32_t id, std::string_view dir, std::string_view state,
                                               const std::vector<records::FileEntry>& entries, std::uint64_t done,
                                               std::uint64_t total);

  // Sends the host user's answer to the request waiting under this id; an
  // unknown id, or a waiter that has gone, makes it do nothing.
  void answer_request(std::uint32_t id, bool allow);

  // Puts the viewer's text on the host clipboard on the blocking pool,
  // without waiting; writes happen one after another in the order asked.
  void write_clipboard_text(std::string text);
  // Writes asked for so far, and those done: a read of the clipboard taken
  // while one was outstanding may hold the text it replaces.
  struct WriteCount {
    std::uint64_t asked = 0, done = 0;
    // No write outstanding at `before`, and none asked for or still under
    // way by `after`: what was read between them is the clipboard's own.
    static bool none_between(WriteCount before, WriteCount after) {
      return before.asked == before.done && after.asked == before.asked && after.done == after.asked;
    }
  };
  WriteCount write_count() const;

  // Records what the host clipboard holds now (file list, image) as known,
  // so the watcher does not offer it.
  boost::asio::awaitable<void> snapshot_clipboard();

  // Cancels a transfer in either direction (one id space): flags a host
  // offer, removes and reports a viewer offer (its folder deleted), and with
  // a reason tells the viewer "files_cancel" whether or not anything matched.
  boost::asio::awaitable<void> cancel(std::uint32_t id, std::optional<std::string_view> reason);
  // Cancels, with "revoked", what the new permissions no longer allow: every
  // viewer offer without files, then the named host offers without
  // files_from_host (offers without names wait for the host user anyway).
  boost::asio::awaitable<void> revoke(records::Perm perm);

  // The folder of a viewer offer: <cache>/farlin-remote/clip/<session>/<id>,
  // where <cache> is $XDG_CACHE_HOME or ~/.cache. Every level above the
  // offer's own folder is made here, private to this user (0700, a real
  // folder of ours, never a link); the offer's folder itself is not made.
  std::expected<std::filesystem::path, std::string> clip_temp_dir(std::uint32_t offer) const;

 private:
  ClipSession(std::string session, platform::PlatformPtr platform, std::shared_ptr<PermCell> perm,
              async::QueueSender<host::SessionEvent> events, ClipRuntime runtime);

  // Clipboard writes in order on the blocking pool.
  std::optional<boost::asio::strand<boost::asio::thread_pool::executor_type>> writes_;
  struct WriteCounters {
    std::atomic<std::uint64_t> asked{0}, done{0};
  };
  std::shared_ptr<WriteCounters> write_counters_ = std::make_shared<WriteCounters>();
  mutable std::mutex control_mutex_;
  ChannelHandlePtr control_;
  mutable std::mutex bin_mutex_;
  ChannelHandlePtr bin_;
  std::mutex history_mutex_;
  std::vector<TransferRecord> history_;
};

using ClipSessionPtr = std::shared_ptr<ClipSession>;

// Unix time in milliseconds; 0 before 1970.
std::uint64_t unix_millis(std::chrono::system_clock::time_point at);

// The fingerprint of a clipboard image kept to tell a new image from one the
// viewer already has: SipHash-1-3 with zero keys over width, height and byte
// length (64-bit little-endian each), then every seventh 4096-byte chunk of
// the pixels, each preceded by its length. It reads a seventh of the pixels,
// so an unchanged large image costs little every second.
std::uint64_t image_fingerprint(std::uint32_t width, std::uint32_t height, std::span<const std::uint8_t> bytes);

}  // namespace tqv_core::clip
