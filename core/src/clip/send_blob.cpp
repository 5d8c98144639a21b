/*
 * Feeds a blob's bytes from memory or from a regular file to the channel, hashing them on the way.
 * Both sources keep one contract: next_chunk hands out the next piece, and an empty piece means
 * the end. File reads run on the blocking pool, so the coroutine is suspended while the disk
 * works. send_blob pulls one chunk at a time and, when acked, waits for room in the window before
 * passing it on. The window hears of each chunk sent and of the blob's end, or is made to forget a
 * blob that failed.
 */
#include "clip/send_blob.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "async/runtime.hpp"
#include "clip/blob_window.hpp"
#include "records/bin_msg.hpp"

namespace tqv_core::clip {

namespace {

namespace asio = boost::asio;
using Chunk = std::expected<std::vector<std::uint8_t>, std::string>;

class MemorySource final : public BlobSource {
 public:
  explicit MemorySource(std::vector<std::uint8_t> bytes) : bytes_(std::move(bytes)) {}
  asio::awaitable<Chunk> next_chunk() override {
    // With 100,000 bytes and a chunk of 65,536 the calls give 65,536, then 34,464, then 0 bytes.
    // offset_ never passes the size, so the subtraction cannot wrap.
    const std::size_t n = std::min(records::kBlobChunk, bytes_.size() - offset_);
    std::vector<std::uint8_t> chunk(bytes_.begin() + static_cast<std::ptrdiff_t>(offset_),
                                    bytes_.begin() + static_cast<std::ptrdiff_t>(offset_ + n));
    offset_ += n;
    co_return chunk;
  }

 private:
  std::vector<std::uint8_t> bytes_;
  std::size_t offset_ = 0;
};

// Closes the file when the last holder (the source or a read in flight) goes.
struct OpenFd {
  explicit OpenFd(int f) : fd(f) {}
  ~OpenFd() { ::close(fd); }
  OpenFd(const OpenFd&) = delete;
  OpenFd& operator=(const OpenFd&) = delete;
  int fd;
};

struct ReadOutcome {
  std::vector<std::uint8_t> data;
  int error = 0;  // errno of a failed read
};

// A read interrupted by a signal (EINTR) is repeated. A short read is returned as it is, and zero
// bytes mean the end of the file. After an error data still has its full size without holding file
// bytes, so error must be looked at first.
ReadOutcome read_chunk(int fd, std::size_t at_most) {
  ReadOutcome out{std::vector<std::uint8_t>(at_most), 0};
  for (;;) {
    const ssize_t n = ::read(fd, out.data.data(), out.data.size());
    if (n >= 0) {
      out.data.resize(static_cast<std::size_t>(n));
      return out;
    }
    if (errno != EINTR) {
      out.error = errno;
      return out;
    }
  }
}

class FileSource final : public BlobSource {
 public:
  FileSource(std::shared_ptr<OpenFd> fd, ClipRuntime runtime, std::uint64_t limit)
      : fd_(std::move(fd)), runtime_(std::move(runtime)), left_(limit) {}
  asio::awaitable<Chunk> next_chunk() override {
    if (left_ == 0) co_return std::vector<std::uint8_t>{};
    // The job gets its own share of the descriptor: a source destroyed during the read cannot
    // close it under the running read.
    auto fd = fd_;
    const auto at_most = static_cast<std::size_t>(std::min<std::uint64_t>(records::kBlobChunk, left_));
    auto read = [fd, at_most] { return read_chunk(fd->fd, at_most); };
    auto got = co_await async::run_blocking(*runtime_.blocking, std::move(read));
    if (got.error != 0) co_return std::unexpected(std::string(std::strerror(got.error)));
    // A read gives at most at_most bytes, which is never more than left_, so this cannot wrap. A
    // limit of 70,000 allows 65,536, then 4,464, and the next call ends the blob without reading.
    left_ -= got.data.size();
    co_return std::move(got.data);
  }

 private:
  std::shared_ptr<OpenFd> fd_;
  ClipRuntime runtime_;
  std::uint64_t left_;  // a file that grew since it was offered is cut here
};

}  // namespace

std::unique_ptr<BlobSource> memory_source(std::vector<std::uint8_t> bytes) {
  return std::make_unique<MemorySource>(std::move(bytes));
}

std::expected<std::unique_ptr<BlobSource>, std::string> open_file_source(const std::filesystem::path& path,
                                                                         const ClipRuntime& runtime,
                                                                         std::uint64_t limit) {
  // Non-blocking open, so a FIFO put in the file's place cannot hold us here.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return std::unexpected(std::string(std::strerror(errno)));
  // Owned from here on, so the early returns below close the descriptor.
  auto owned = std::make_shared<OpenFd>(fd);
  struct stat st {};
  // Asked of the open descriptor and not of the path, which may name another file by now.
  if (::fstat(fd, &st) != 0) return std::unexpected(std::string(std::strerror(errno)));
  if (!S_ISREG(st.st_mode)) return std::unexpected(std::string("not a regular file"));
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) (void)::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return std::make_unique<FileSource>(std::move(owned), runtime, limit);
}

asio::awaitable<std::expected<void, std::string>> send_blob(ClipSession& clip, std::string_view kind,
                                                            std::uint64_t size, std::optional<std::uint32_t> offer,
                                                            std::optional<std::uint32_t> index, BlobSource& source,
                                                            const std::atomic<bool>* cancel,
                                                            BlobProgress* progress, bool acked) {
  using Result = std::expected<void, std::string>;
  ChannelHandlePtr channel = clip.bin();
  if (!channel) co_return std::unexpected(std::string("brak kanalu clip-bin"));
  // The lock comes before the id: the other way round, a task with a lower id could get the lock
  // later, and the ids would not rise on the channel.
  auto guard = co_await clip.bin_lock.lock();
  const std::uint32_t id = clip.take_id();

  std::string header = records::BinMsg{records::BinMsg::Blob{id, std::string(kind), size, offer, index}}.serialize();
  auto opened = co_await channel->send_text(std::move(header));
  if (!opened) co_return std::unexpected(opened.error());

  // However the blob ends short of its end message, its bytes leave the
  // window: counted on, they would shrink it for the rest of the session.
  struct WindowHold {
    BlobWindow& window;
    std::uint32_t id;
    bool ended = false;
    // Runs on each exit after the header went out, and before guard lets the next blob in, since
    // locals are destroyed in reverse order.
    ~WindowHold() {
      if (!ended) window.forget(id);
    }
  } hold{clip.window, id};
  records::Sha256 sha;
  for (;;) {
    auto chunk = co_await source.next_chunk();
    if (!chunk) co_return std::unexpected(chunk.error());
    if (progress) {
      // Counted at the read, so done may include a chunk that is then cancelled or fails to send.
      progress->done += chunk->size();
      const auto now = clip.runtime.clock->now();
      if (now - progress->last >= kProgressEvery) {
        progress->last = now;
        clip.push_transfer_event(progress->offer, "from_host", "files", {}, progress->done, progress->total,
                                 "progress");
      }
    }
    if (chunk->empty()) break;
    WindowWait room = WindowWait::Room;
    if (acked) room = co_await clip.window.wait_for_room(chunk->size(), cancel);
    // The flag is read here even when room was found, since it may have been set during the wait;
    // without acks this is the only look at it.
    if (room == WindowWait::Cancelled || (cancel && cancel->load())) {
      std::string abort = records::BinMsg{records::BinMsg::BlobAbort{id}}.serialize();
      (void)co_await channel->send_text(std::move(abort));
      co_return std::unexpected(std::string("cancelled"));
    }
    if (room != WindowWait::Room) {
      co_return std::unexpected(std::string(room == WindowWait::Closed ? kWindowClosed : kWindowStalled));
    }
    sha.update(*chunk);
    // The hash and the size are taken before the move below empties the chunk. Counting before the
    // send suspends means an ack that comes back early finds its bytes already counted.
    if (acked) clip.window.sent(id, chunk->size());
    auto sent = co_await channel->send_binary(std::move(*chunk));
    if (!sent) co_return std::unexpected(sent.error());
  }
  if (acked) clip.window.finished(id);
  std::string end = records::BinMsg{records::BinMsg::BlobEnd{id, sha.finish_hex()}}.serialize();
  auto closed = co_await channel->send_text(std::move(end));
  if (!closed) co_return std::unexpected(closed.error());
  // Set only now: if the closing message fails, the destructor still takes the blob out of the
  // window.
  hold.ended = true;
  co_return Result{};
}

}  // namespace tqv_core::clip
