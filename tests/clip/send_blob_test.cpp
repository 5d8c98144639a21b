/*
 * Checks how one blob is put on the binary channel: a header, chunks of at most 65536 bytes, then
 * an end with the digest, or an abort when it is cancelled. The helper coroutines open a memory or
 * file source and pass it to the sender, while a recording channel keeps each frame. script()
 * turns those frames into short strings, so that a test can compare a whole transfer at once. The
 * tests also cover progress, errors at each stage, and the lock that keeps two senders from mixing
 * their frames.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "clip/send_blob.hpp"
#include "clip_rig.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tqv_test;
using Result = std::expected<void, std::string>;

// Byte i is i * 7 + 3 cut to 8 bits: 3, 10, 17, and at i = 37 it wraps from 262 to 6.
std::vector<std::uint8_t> bytes(std::size_t n) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(i * 7 + 3);
  return v;
}

// The data is taken by value, so it lives in the coroutine's frame for as long as the source reads
// from it, across each suspension. No offer, index, cancel flag or progress is passed.
asio::awaitable<Result> send_memory(clip::ClipSession& clip, std::vector<std::uint8_t> data) {
  auto source = clip::memory_source(data);
  co_return co_await clip::send_blob(clip, "image", data.size(), std::nullopt, std::nullopt, *source, nullptr, nullptr);
}

// Sends as entry 1 of offer 3. The path is held by value, but cancel and progress are plain
// pointers and must outlive the coroutine. A file that cannot be opened gives its error back
// before any frame is sent.
asio::awaitable<Result> send_file(clip::ClipSession& clip, fs::path path, std::uint64_t size,
                                  const std::atomic<bool>* cancel, clip::BlobProgress* progress) {
  auto source = clip::open_file_source(path, clip.runtime);
  if (!source) co_return std::unexpected(source.error());
  co_return co_await clip::send_blob(clip, "file", size, 3u, 1u, **source, cancel, progress);
}

// The frames as a compact script: "H1" header of blob 1, "B65536" a binary
// message of that many bytes, "E1" blob_end, "A1" blob_abort.
std::vector<std::string> script(const RecordingChannel& ch) {
  std::vector<std::string> out;
  for (const auto& f : ch.frames()) {
    if (f.binary) {
      out.push_back("B" + std::to_string(f.data.size()));
      continue;
    }
    // Text frames are parsed with the program's own reader, so a malformed one fails here with its
    // text.
    auto msg = records::BinMsg::from_str(f.text);
    EXPECT_TRUE(msg) << f.text;
    std::visit(
        [&](const auto& m) {
          using T = std::decay_t<decltype(m)>;
          // Any kind other than a header or an end is shown as an abort.
          const char* tag = std::is_same_v<T, records::BinMsg::Blob>      ? "H"
                            : std::is_same_v<T, records::BinMsg::BlobEnd> ? "E"
                                                                          : "A";
          out.push_back(tag + std::to_string(m.id));
        },
        msg->body);
  }
  return out;
}

// Call this only when the last frame is a blob_end: for another kind std::get throws.
std::string end_digest(const RecordingChannel& ch) {
  auto msg = records::BinMsg::from_str(ch.frames().back().text);
  return std::get<records::BinMsg::BlobEnd>(msg->body).sha256;
}

TEST(SendBlob, FramingFromMemory) {
  struct Case {
    std::size_t size;
    std::vector<std::string> frames;
  };
  // Full chunks come first and the rest last: 200000 = 3 x 65536 + 3392. An exact multiple gets no
  // empty chunk after it, and no bytes at all means no binary frame.
  const Case cases[] = {
      {0, {"H1", "E1"}},
      {1, {"H1", "B1", "E1"}},
      {65536, {"H1", "B65536", "E1"}},
      {65537, {"H1", "B65536", "B1", "E1"}},
      {200000, {"H1", "B65536", "B65536", "B65536", "B3392", "E1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    // A new rig for each case, so the blob id starts at 1 again.
    ClipRig rig;
    const auto data = bytes(c.size);
    auto sent = run(rig, send_memory(*rig.clip, data));
    ASSERT_TRUE(sent) << sent.error();
    EXPECT_EQ(script(*rig.bin), c.frames);
    // Compared as text, which also fixes the order of the keys; offer and i are absent because
    // none were given.
    EXPECT_EQ(rig.bin->frames().front().text,
              R"({"t":"blob","id":1,"kind":"image","size":)" + std::to_string(c.size) + "}");
    EXPECT_EQ(end_digest(*rig.bin), records::sha256_hex(data));
    std::vector<std::uint8_t> joined;
    for (const auto& f : rig.bin->frames())
      if (f.binary) joined.insert(joined.end(), f.data.begin(), f.data.end());
    EXPECT_EQ(joined, data);
  }
}

TEST(SendBlob, FileWithCancelFlagAndProgress) {
  tqv_test::TempDir tmp;
  const auto data = bytes(65537);
  tqv_test::write_file(tmp / "f", std::string(data.begin(), data.end()));
  tqv_test::write_file(tmp / "empty", "");

  {
    SCOPED_TRACE("a whole file, with progress");
    ClipRig rig;
    // Offer 3 with 70000 bytes in all, 100 of them already done by earlier files, and the last
    // report made now.
    clip::BlobProgress progress{3, 70000, 100, rig.clock->now()};
    // Makes a report due, so the first chunk causes one; the clock then stands still and the
    // second chunk does not.
    rig.clock->advance(std::chrono::milliseconds(250));
    auto sent = run(rig, send_file(*rig.clip, tmp / "f", data.size(), nullptr, &progress));
    ASSERT_TRUE(sent) << sent.error();
    EXPECT_EQ(script(*rig.bin), (std::vector<std::string>{"H1", "B65536", "B1", "E1"}));
    EXPECT_EQ(rig.bin->frames().front().text, R"({"t":"blob","id":1,"kind":"file","size":65537,"offer":3,"i":1})");
    EXPECT_EQ(end_digest(*rig.bin), records::sha256_hex(data));
    // Each chunk is counted, even one that causes no report.
    EXPECT_EQ(progress.done, 100u + 65537u);
    // One event: the clock did not move between the chunks.
    const auto events = rig.take_events();
    ASSERT_EQ(events.size(), 1u);
    // The event shows the state after the first chunk: 100 + 65536 = 65636 of 70000.
    EXPECT_EQ(events[0], (host::TransferEvent{"s-1", 3, "from_host", "files", {}, 100 + 65536, 70000, "progress"}));
    EXPECT_EQ(rig.control->sends(), 0u);  // progress is not for the viewer
  }
  {
    SCOPED_TRACE("cancelled before the first chunk");
    ClipRig rig;
    std::atomic<bool> cancel{true};
    auto sent = run(rig, send_file(*rig.clip, tmp / "f", data.size(), &cancel, nullptr));
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error(), "cancelled");
    // The flag is looked at after the header has gone out, so the blob is closed with an abort
    // instead of simply stopping.
    EXPECT_EQ(script(*rig.bin), (std::vector<std::string>{"H1", "A1"}));
  }
  {
    SCOPED_TRACE("a zero-byte file goes whole even when cancelled");
    ClipRig rig;
    // The flag is looked at before a chunk, and an empty file has none, so it never takes effect.
    std::atomic<bool> cancel{true};
    auto sent = run(rig, send_file(*rig.clip, tmp / "empty", 0, &cancel, nullptr));
    ASSERT_TRUE(sent);
    EXPECT_EQ(script(*rig.bin), (std::vector<std::string>{"H1", "E1"}));
    EXPECT_EQ(end_digest(*rig.bin), records::sha256_hex({}));
  }
  {
    SCOPED_TRACE("the file shrank since it was offered: the offered size is announced");
    ClipRig rig;
    // 100000 bytes are announced but the file holds 65537. The sender does not treat this as an
    // error: it ends the blob normally, and the difference in size is left for the receiving side
    // to find.
    auto sent = run(rig, send_file(*rig.clip, tmp / "f", 100000, nullptr, nullptr));
    ASSERT_TRUE(sent);
    EXPECT_EQ(rig.bin->texts().front()["size"], 100000);
    EXPECT_EQ(script(*rig.bin), (std::vector<std::string>{"H1", "B65536", "B1", "E1"}));
  }
}

TEST(SendBlob, Failures) {
  {
    ClipRig rig;
    // A session made without channels, sharing only the platform, permissions and runtime with the
    // rig.
    auto no_bin = clip::ClipSession::create("s", rig.platform, rig.perm, {}, rig.clip->runtime);
    auto sent = run(rig, send_memory(*no_bin, bytes(3)));
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error(), "brak kanalu clip-bin");
    EXPECT_EQ(no_bin->next_id.load(), 1u);  // no id taken
  }
  struct Case {
    // How many sends succeed before the channel fails. The 65537 bytes take four sends, numbered
    // from 0: header, two chunks, end; so 3 hits the blob_end.
    std::size_t fail_from;
    std::vector<std::string> frames;
  };
  const Case cases[] = {
      {0, {}},                  // the header
      {1, {"H1"}},              // a chunk
      {3, {"H1", "B65536", "B1"}},  // blob_end
  };
  for (const auto& c : cases) {
    ClipRig rig;
    rig.bin->fail_from(c.fail_from, "sctp: closed");
    auto sent = run(rig, send_memory(*rig.clip, bytes(65537)));
    ASSERT_FALSE(sent);
    // The channel's own error text reaches the caller unchanged, and no abort is tried after it.
    EXPECT_EQ(sent.error(), "sctp: closed");
    EXPECT_EQ(script(*rig.bin), c.frames);
    // The lock is free again.
    EXPECT_TRUE(rig.clip->bin_lock.try_lock().owns());
  }
  {
    ClipRig rig;
    auto missing = run(rig, send_file(*rig.clip, "/no/such/file", 1, nullptr, nullptr));
    ASSERT_FALSE(missing);
    // Only part of the message is compared, the system's text for a missing file.
    EXPECT_NE(missing.error().find("No such file"), std::string::npos);
    tqv_test::TempDir tmp;
    fs::create_symlink("/etc/hostname", tmp / "link");
    EXPECT_FALSE(clip::open_file_source(tmp / "link", rig.clip->runtime));  // swapped for a link since the walk
  }
}

TEST(SendBlob, TwoSendersTakeTurns) {
  ClipRig rig;
  // Exactly three full chunks for the first; two and a rest of 5 bytes for the second, so the two
  // blobs can be told apart in the script.
  const auto a = bytes(3 * 65536);
  const auto b = bytes(2 * 65536 + 5);
  // Sends now stay pending, which stops the first sender in the middle of its blob.
  rig.bin->hold(true);
  auto first = async::spawn(rig.rt.executor(), send_memory(*rig.clip, a), "first");
  // Without this wait the second sender might get the lock first and the order below would be
  // open.
  ASSERT_TRUE(rig.bin->wait_sends(1));  // the first is in its header send
  auto second = async::spawn(rig.rt.executor(), send_memory(*rig.clip, b), "second");
  // The second waits for the channel instead of starting its own header.
  EXPECT_FALSE(rig.bin->wait_sends(2, std::chrono::milliseconds(100)));
  rig.bin->hold(false);
  ASSERT_TRUE(first.wait_for(std::chrono::seconds(20)));
  ASSERT_TRUE(second.wait_for(std::chrono::seconds(20)));
  // Two checks in each: that the task has a result, and that the result is not an error.
  ASSERT_TRUE(first.result() && *first.result());
  ASSERT_TRUE(second.result() && *second.result());

  const auto frames = script(*rig.bin);
  ASSERT_EQ(frames.size(), 5u + 5u);
  // The second's header only after the first's end, with the larger id.
  EXPECT_EQ(frames, (std::vector<std::string>{"H1", "B65536", "B65536", "B65536", "E1", "H2", "B65536", "B65536",
                                              "B5", "E2"}));
}

}  // namespace
