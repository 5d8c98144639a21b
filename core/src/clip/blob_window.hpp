// How far the host's file blobs may run ahead of the viewer. A viewer that
// asked for it ("files_get" with ack) answers the bytes of each file blob
// with "blob_ack" {id, done} once they are off its hands (written to disk,
// or let go), and the sender keeps no more than the window sent and not yet
// acknowledged, over all blobs of the session. Without it a viewer whose
// disk writes are slower than the link holds everything that arrived in
// memory.
//
// A sender waiting for room wakes on an acknowledgement, on the cancel flag
// of its offer (ClipSession::cancel pokes the window), when the viewer's
// "clip-bin" ends, and gives up when no acknowledgement came for a minute.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "async/clock.hpp"

namespace tqv_core::clip {

inline constexpr std::uint64_t kAckWindow = 8 * 1024 * 1024;
inline constexpr auto kAckStallLimit = std::chrono::seconds(60);

enum class WindowWait {
  Room,       // the next bytes may go
  Cancelled,  // the cancel flag is set
  Closed,     // the viewer's "clip-bin" ended: no acknowledgement will come
  Stalled,    // no acknowledgement for kAckStallLimit
};

class BlobWindow {
 public:
  explicit BlobWindow(std::shared_ptr<async::Clock> clock, std::uint64_t limit = kAckWindow);
  BlobWindow(const BlobWindow&) = delete;
  BlobWindow& operator=(const BlobWindow&) = delete;

  std::uint64_t limit() const { return limit_; }

  // Bytes of an acknowledged blob about to go; counted before the send, as
  // the viewer's answer may come before the send call returns.
  void sent(std::uint32_t id, std::uint64_t bytes);
  // The viewer's "blob_ack": `done` bytes of blob `id` from its start. A
  // count below one seen before, or of a blob not in the window, changes
  // nothing; one above what was sent counts as all of it.
  void acked(std::uint32_t id, std::uint64_t done);
  // The blob's last bytes went: it leaves the window once all are acknowledged.
  void finished(std::uint32_t id);
  // A blob given up (aborted, its send failed): its bytes count no longer.
  void forget(std::uint32_t id);
  // The viewer's "clip-bin" ended.
  void close();
  // Wakes the waiting senders to look at their cancel flags.
  void poke();

  // Sent and not acknowledged, over all blobs in the window.
  std::uint64_t in_flight() const;

  // Until `next` more bytes fit (always when nothing is in flight), the
  // cancel flag (when given) is set, the window is closed, or no
  // acknowledgement came for kAckStallLimit since the wait began or the
  // last one.
  boost::asio::awaitable<WindowWait> wait_for_room(std::uint64_t next, const std::atomic<bool>* cancel);

 private:
  class Changes;
  struct Blob {
    std::uint64_t sent = 0;
    std::uint64_t acked = 0;
    bool finished = false;
  };
  void changed(std::unique_lock<std::mutex>& lock);

  const std::shared_ptr<async::Clock> clock_;
  const std::uint64_t limit_;
  mutable std::mutex mutex_;
  std::map<std::uint32_t, Blob> blobs_;
  std::uint64_t in_flight_ = 0;
  bool closed_ = false;
  async::Clock::time_point last_ack_{};
  std::uint64_t version_ = 0;
  std::vector<std::shared_ptr<async::Waker>> wakers_;
};

}  // namespace tqv_core::clip
