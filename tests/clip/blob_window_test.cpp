// How far a served file runs ahead of a viewer that acknowledges it: never
// more than the window unanswered, on again with each "blob_ack", as before
// for a viewer that does not acknowledge, and a wait that always ends.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <thread>

#include "clip/blob_window.hpp"
#include "clip/receiver.hpp"
#include "clip/send_blob.hpp"
#include "clip/serve.hpp"
#include "transfer_rig.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tqv_test;
using namespace std::chrono_literals;
constexpr std::uint64_t MiB = 1024 * 1024;

TEST(BlobWindow, CountsWhatWasSentAndNotAnswered) {
  clip::BlobWindow w(std::make_shared<async::ManualClock>(), 4 * MiB);
  w.sent(1, 3 * MiB);
  w.sent(2, MiB);
  EXPECT_EQ(w.in_flight(), 4 * MiB);
  struct Step {
    const char* what;
    std::uint32_t id;
    std::uint64_t done;
    std::uint64_t in_flight;
  };
  const Step steps[] = {
      {"part of blob 1", 1, MiB, 3 * MiB},
      {"an older count of it", 1, 1000, 3 * MiB},
      {"a blob never sent", 9, MiB, 3 * MiB},
      {"more than was sent counts as all", 2, 5 * MiB, 2 * MiB},
      {"the rest of blob 1", 1, 3 * MiB, 0},
  };
  for (const auto& s : steps) {
    w.acked(s.id, s.done);
    EXPECT_EQ(w.in_flight(), s.in_flight) << s.what;
  }
  // A blob answered in full while still going keeps its count: the next
  // answer counts from its start, not from the moment it was caught up.
  w.sent(1, MiB);
  w.acked(1, 4 * MiB);
  EXPECT_EQ(w.in_flight(), 0u);
  // A finished blob leaves once answered; one given up at once.
  w.sent(3, MiB);
  w.finished(3);
  w.sent(4, 2 * MiB);
  w.forget(4);
  EXPECT_EQ(w.in_flight(), MiB);
  w.acked(3, MiB);
  EXPECT_EQ(w.in_flight(), 0u);
  w.sent(3, 10);  // an id seen again is a new blob (the counter wrapped)
  w.acked(3, 10);
  EXPECT_EQ(w.in_flight(), 0u);
}

// A session serving a host offer on a "clip-bin" whose viewer side the test
// plays: the frames sent are recorded, acknowledgements go in through the
// host's own clip-bin reader.
struct Acking {
  TempDir tmp;
  std::shared_ptr<FeedChannel> bin = std::make_shared<FeedChannel>();
  ClipRig rig{"s-1", bin};
  std::optional<async::JoinHandle<void>> reader;

  Acking() {
    rig.perm->set(perm_all());
    rig.clip->files_without_approval.store(true);
    reader.emplace(async::spawn(rig.rt.executor(), clip::receive_clip_blobs(rig.clip, bin), "reader"));
  }
  ~Acking() {
    bin->end();
    EXPECT_TRUE(reader->wait_for(10s));
  }

  std::uint32_t offer(const std::vector<std::uint64_t>& sizes) {
    clip::HostOffer offer;
    for (std::size_t k = 0; k < sizes.size(); ++k) {
      const auto i = static_cast<std::uint32_t>(k);
      const fs::path local = tmp.path() / ("f" + std::to_string(k));
      write_file(local, std::string(sizes[k], static_cast<char>('a' + k)));
      offer.entries.push_back({i, "f" + std::to_string(k), sizes[k], false});
      offer.paths.emplace_back(local);
    }
    const std::uint32_t id = rig.clip->take_id();
    std::lock_guard lock(rig.clip->host_offers_mutex);
    rig.clip->host_offers.emplace(id, std::move(offer));
    return id;
  }
  async::JoinHandle<void> serve(std::uint32_t id, bool acked) {
    return async::spawn(rig.rt.executor(), clip::serve_files_get(rig.clip, id, acked), "serve");
  }

  // Bytes recorded per blob id, in the order the blobs began.
  std::map<std::uint32_t, std::uint64_t> sent() const {
    std::map<std::uint32_t, std::uint64_t> out;
    std::uint32_t current = 0;
    for (const auto& f : bin->frames()) {
      if (f.binary) {
        out[current] += f.data.size();
        continue;
      }
      auto msg = records::BinMsg::from_str(f.text).value();
      if (auto* h = std::get_if<records::BinMsg::Blob>(&msg.body)) current = out.emplace(h->id, 0).first->first;
    }
    return out;
  }
  static std::uint64_t sum(const std::map<std::uint32_t, std::uint64_t>& m) {
    std::uint64_t n = 0;
    for (const auto& [id, bytes] : m) n += bytes;
    return n;
  }
  // Acknowledges everything recorded so far, as a viewer that wrote it all.
  std::uint64_t ack_all() {
    const auto now = sent();
    for (const auto& [id, bytes] : now)
      bin->text(records::BinMsg{records::BinMsg::BlobAck{id, bytes}}.serialize());
    return sum(now);
  }
  std::vector<std::string> states() const {
    std::vector<std::string> out;
    for (const auto& m : rig.control->texts_of("xfer")) out.push_back(m["state"]);
    return out;
  }
  std::size_t aborts() const { return bin->texts_of("blob_abort").size(); }
};

// Until the sender waits for room (its give-up deadline is the one sleeper),
// or the task ends.
bool waits_or_ends(Acking& a, async::JoinHandle<void>& task) {
  const auto until = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < until) {
    if (task.wait_for(0ms)) return false;
    if (a.rig.clock->sleepers() > 0) return true;
    std::this_thread::sleep_for(1ms);
  }
  ADD_FAILURE() << "the sender neither waited nor ended";
  return false;
}

TEST(BlobWindow, AServedFileStaysWithinTheWindowAndGoesOnWithEachAnswer) {
  Acking a;
  // Two files: the window spans blobs, so many files fitting it each cannot
  // pile up either.
  const std::uint32_t id = a.offer({12 * MiB, 7 * MiB});
  auto task = a.serve(id, true);
  std::uint64_t acked = 0;
  int full_stops = 0;
  while (waits_or_ends(a, task)) {
    const std::uint64_t sent = Acking::sum(a.sent());
    ASSERT_LE(sent - acked, clip::kAckWindow) << "after " << full_stops << " stops";
    // It stopped because the next chunk did not fit, not before.
    if (sent - acked + records::kBlobChunk > clip::kAckWindow) ++full_stops;
    const std::uint64_t before = sent;
    acked = a.ack_all();
    // The answer lets it go on: more is sent (or it ends).
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (Acking::sum(a.sent()) == before && !task.wait_for(1ms) && std::chrono::steady_clock::now() < until) {
    }
    ASSERT_TRUE(Acking::sum(a.sent()) > before || task.wait_for(0ms)) << "no answer let it go on";
  }
  ASSERT_TRUE(task.wait_for(10s));
  // 19 MiB through an 8 MiB window: it had to wait at least twice.
  EXPECT_GE(full_stops, 2);
  const auto per_blob = a.sent();
  ASSERT_EQ(per_blob.size(), 2u);
  EXPECT_EQ(per_blob.begin()->second, 12 * MiB);
  EXPECT_EQ(std::next(per_blob.begin())->second, 7 * MiB);
  EXPECT_EQ(a.bin->texts_of("blob_end").size(), 2u);
  EXPECT_EQ(a.states(), (std::vector<std::string>{"start", "done"}));
  a.ack_all();
  ASSERT_TRUE(a.bin->wait_handled());
  EXPECT_EQ(a.rig.clip->window.in_flight(), 0u);
}

TEST(BlobWindow, AViewerThatDoesNotAcknowledgeGetsEverythingAtOnce) {
  Acking a;
  const std::uint32_t id = a.offer({12 * MiB, 7 * MiB});
  auto task = a.serve(id, false);
  ASSERT_TRUE(task.wait_for(20s));
  EXPECT_EQ(Acking::sum(a.sent()), 19 * MiB);
  EXPECT_EQ(a.states(), (std::vector<std::string>{"start", "done"}));
  EXPECT_EQ(a.rig.clip->window.in_flight(), 0u);
}

TEST(BlobWindow, AWaitForAnswersEndsWithTheTransfer) {
  struct Case {
    const char* what;
    std::function<void(Acking&, std::uint32_t)> end;
    std::string state;
    std::size_t aborts;
  };
  const Case cases[] = {
      {"the viewer cancels", [](Acking& a, std::uint32_t id) { (void)run(a.rig, a.rig.clip->cancel(id, std::nullopt)); },
       "cancelled", 1},
      {"the host user cancels",
       [](Acking& a, std::uint32_t id) { (void)run(a.rig, a.rig.clip->cancel(id, "cancelled_by_host")); }, "cancelled",
       1},
      {"files_from_host is withdrawn",
       [](Acking& a, std::uint32_t) {
         records::Perm p = perm_all();
         p.files_from_host = false;
         (void)run(a.rig, a.rig.clip->revoke(p));
       },
       "cancelled", 1},
      {"clip-bin closes", [](Acking& a, std::uint32_t) { a.bin->close_notice(); }, "error", 0},
      {"the session's channel goes", [](Acking& a, std::uint32_t) { a.bin->end(); }, "error", 0},
      {"the viewer stops answering for a minute",
       [](Acking& a, std::uint32_t) {
         // A minute less a millisecond is not yet given up on.
         a.rig.clock->advance(clip::kAckStallLimit - 1ms);
         std::this_thread::sleep_for(50ms);
         EXPECT_GT(a.rig.clock->sleepers(), 0u) << "gave up early";
         a.rig.clock->advance(1ms);
       },
       "error", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Acking a;
    const std::uint32_t id = a.offer({20 * MiB});
    auto task = a.serve(id, true);
    ASSERT_TRUE(waits_or_ends(a, task)) << "never waited for an answer";
    c.end(a, id);
    // Promptly: no clock moves, no answer comes.
    ASSERT_TRUE(task.wait_for(5s)) << "the wait did not end";
    EXPECT_LE(Acking::sum(a.sent()), clip::kAckWindow);
    EXPECT_EQ(a.states(), (std::vector<std::string>{"start", c.state}));
    EXPECT_EQ(a.aborts(), c.aborts);
    EXPECT_TRUE(a.bin->texts_of("blob_end").empty());
    EXPECT_EQ(a.rig.clip->window.in_flight(), 0u);
  }
}

}  // namespace

// A file whose read fails half-way: what went of it leaves the window, so
// the session's later downloads do not start with less room.
TEST(BlobWindow, ABlobWhoseReadFailsLeavesTheWindow) {
  struct Failing final : clip::BlobSource {
    int left = 3;
    boost::asio::awaitable<std::expected<std::vector<std::uint8_t>, std::string>> next_chunk() override {
      if (left-- > 0) co_return std::vector<std::uint8_t>(records::kBlobChunk, 0x61);
      co_return std::unexpected(std::string("Input/output error"));
    }
  };
  Acking a;
  Failing source;
  auto task = async::spawn(a.rig.rt.executor(), [&]() -> boost::asio::awaitable<void> {
    auto r = co_await clip::send_blob(*a.rig.clip, "file", 10 * MiB, 1u, 0u, source, nullptr, nullptr, true);
    EXPECT_FALSE(r.has_value());
  }(), "send");
  ASSERT_TRUE(task.wait_for(10s));
  EXPECT_EQ(Acking::sum(a.sent()), 3 * records::kBlobChunk);
  EXPECT_EQ(a.rig.clip->window.in_flight(), 0u);
}
