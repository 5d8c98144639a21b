// What the transfer tests add to the clip rig: a "clip-bin" channel that the
// test feeds as the viewer would, a cache folder of the test's own for the
// offer folders, and the frames of one blob.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "clip_rig.hpp"
#include "records/bin_msg.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace tqv_test {

// The viewer's side of "clip-bin": what the test pushes arrives in order;
// closing the feed ends the stream. Sends are recorded as RecordingChannel
// does, and the buffered amount is what the test sets.
class FeedChannel : public RecordingChannel {
 public:
  FeedChannel() {
    auto [tx, rx] = async::make_queue<clip::ChannelMessage>();
    tx_ = std::move(tx);
    rx_ = std::move(rx);
  }
  asio::awaitable<std::optional<clip::ChannelMessage>> next() override {
    reads_.fetch_add(1);
    co_return co_await rx_.recv();
  }
  std::uint64_t buffered_amount() const override { return buffered_.load(); }
  void set_buffered(std::uint64_t n) { buffered_.store(n); }

  void text(const std::string& t) { tx_.send(clip::ChannelTextMessage{t}); ++pushed_; }
  void binary(std::vector<std::uint8_t> d) { tx_.send(clip::ChannelBinaryMessage{std::move(d)}); ++pushed_; }
  void close_notice() { tx_.send(clip::ChannelCloseNotice{}); ++pushed_; }
  void end() { tx_ = {}; }

  // Waits in real time until the reader has handled everything pushed so far
  // (it asks for the message after the last one).
  bool wait_handled(std::chrono::milliseconds limit = std::chrono::seconds(10)) const {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      if (reads_.load() > pushed_) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  }

 private:
  async::QueueSender<clip::ChannelMessage> tx_;
  async::QueueReceiver<clip::ChannelMessage> rx_;
  std::atomic<std::size_t> reads_{0};
  std::size_t pushed_ = 0;
  std::atomic<std::uint64_t> buffered_{0};
};

// The offer folders of the test go below a cache folder of its own.
struct CacheFolder {
  TempDir dir;
  ScopedEnv env;
  CacheFolder() { env.set("XDG_CACHE_HOME", dir.path().string()); }
};

inline std::vector<std::uint8_t> pattern(std::size_t n, unsigned seed = 1) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(i * 31 + seed * 7 + (i >> 9));
  return v;
}

inline std::string blob_header(std::uint32_t id, const std::string& kind, std::uint64_t size,
                               std::optional<std::uint32_t> offer = std::nullopt,
                               std::optional<std::uint32_t> i = std::nullopt) {
  return records::BinMsg{records::BinMsg::Blob{id, kind, size, offer, i}}.serialize();
}
inline std::string blob_end(std::uint32_t id, const std::string& sha256) {
  return records::BinMsg{records::BinMsg::BlobEnd{id, sha256}}.serialize();
}
inline std::string blob_abort(std::uint32_t id) {
  return records::BinMsg{records::BinMsg::BlobAbort{id}}.serialize();
}

// A whole blob as the viewer sends it: header, chunks of 64 KiB, blob_end.
inline void feed_blob(FeedChannel& ch, std::uint32_t id, const std::string& kind, const std::vector<std::uint8_t>& bytes,
                      std::optional<std::uint32_t> offer = std::nullopt, std::optional<std::uint32_t> i = std::nullopt) {
  ch.text(blob_header(id, kind, bytes.size(), offer, i));
  records::for_each_blob_chunk(bytes, [&](std::span<const std::uint8_t> c) { ch.binary({c.begin(), c.end()}); });
  ch.text(blob_end(id, records::sha256_hex(bytes)));
}

}  // namespace tqv_test
