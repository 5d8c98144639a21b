// Serving the files of a host offer: who is asked, what the viewer is told,
// and what goes out on "clip-bin".
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "clip/serve.hpp"
#include "support/log_capture.hpp"
#include "transfer_rig.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tqv_test;
using namespace std::chrono_literals;
using records::FileEntry;
using nlohmann::json;

// One entry of an offer, with its path relative to the temp folder. offered_size changes just the
// size the offer states; the file on disk keeps the length of its content, so the two can
// disagree.
struct Item {
  std::string path;
  std::optional<std::string> content;  // none: a folder
  std::optional<std::uint64_t> offered_size = std::nullopt;  // when the walk saw another size
};

// One clip session with a recorded "clip-bin" and a folder of real files. Member order matters:
// bin has to exist before rig takes it, and tmp, declared first, is destroyed last, after the rig
// that serves from it.
struct Serving {
  TempDir tmp;
  std::shared_ptr<FeedChannel> bin = std::make_shared<FeedChannel>();
  ClipRig rig{"s-1", bin};

  Serving() { rig.perm->set(perm_all()); }

  // A host offer as the watcher makes it; files are written below tmp.
  std::uint32_t offer(const std::vector<Item>& items, bool needs_approval = false) {
    clip::HostOffer offer;
    for (const auto& item : items) {
      // The index is the position in the list. entries and paths grow by one each per item, so the
      // same index finds the name and the local path.
      const auto i = static_cast<std::uint32_t>(offer.entries.size());
      const fs::path local = tmp.path() / item.path;
      if (!item.content) {
        fs::create_directories(local);
        offer.entries.push_back({i, item.path, 0, true});
        // A folder has nothing to read, but it still needs an empty slot here; without it the
        // paths of later files would shift against their entries.
        offer.paths.emplace_back();
        continue;
      }
      fs::create_directories(local.parent_path());
      write_file(local, *item.content);
      // {"grown", "0123456789", 4} is offered as 4 bytes while 10 lie on disk; without an offered
      // size the content's length is used.
      offer.entries.push_back({i, item.path, item.offered_size.value_or(item.content->size()), false});
      offer.paths.emplace_back(local);
    }
    offer.needs_approval = needs_approval;
    const std::uint32_t id = rig.clip->take_id();
    std::lock_guard lock(rig.clip->host_offers_mutex);
    rig.clip->host_offers.emplace(id, std::move(offer));
    return id;
  }
  // Sets the offer's flag directly, with no message sent. at() throws for an id that was not
  // offered.
  void cancel_flag(std::uint32_t id) {
    std::lock_guard lock(rig.clip->host_offers_mutex);
    rig.clip->host_offers.at(id).cancel->store(true);
  }
  // Returns while the serving runs on the rig's executor, which leaves the test thread free to
  // step the clock, answer or cancel.
  async::JoinHandle<void> start(std::uint32_t id) {
    return async::spawn(rig.rt.executor(), clip::serve_files_get(rig.clip, id), "serve");
  }
  void serve(std::uint32_t id) { finish(start(id)); }
  // Aborts the whole test program on a hang: returning after the failure would destroy the rig
  // under a task that still uses it.
  static void finish(async::JoinHandle<void> task) {
    if (!task.wait_for(20s)) {
      ADD_FAILURE() << "serving did not end";
      std::abort();
    }
  }
  // Until the request waits for the host user's answer on its deadline.
  void wait_asking(std::uint32_t id, std::size_t sleepers = 1) {
    // Sleeping on the deadline is the sign that the request is registered; looking into requests
    // straight after start() would race with the task. A failed ASSERT leaves just this helper,
    // and the calling test goes on.
    ASSERT_TRUE(rig.clock->wait_for_sleepers(sleepers));
    std::lock_guard lock(rig.clip->requests_mutex);
    ASSERT_TRUE(rig.clip->requests.contains(id));
  }
  // The control messages as "t" or "t:state/reason".
  std::vector<std::string> told() const {
    std::vector<std::string> out;
    for (const auto& m : rig.control->texts()) {
      std::string s = m["t"];
      if (m.contains("state")) s += ":" + m["state"].get<std::string>();
      if (m.contains("reason")) s += ":" + m["reason"].get<std::string>();
      out.push_back(s);
    }
    return out;
  }
  // Takes the events out of the rig, so a second call lists those that came since the first.
  // Progress events are dropped to keep the expected lists independent of how many there are.
  std::vector<std::string> event_states() {
    std::vector<std::string> out;
    for (const auto& ev : rig.take_events())
      if (ev.state != "progress") out.push_back(ev.state);
    return out;
  }
  // "H<i>:<size>" header, "B<n>" chunk, "E" end, "A" abort.
  std::vector<std::string> frames() const {
    std::vector<std::string> out;
    for (const auto& f : bin->frames()) {
      if (f.binary) {
        out.push_back("B" + std::to_string(f.data.size()));
        continue;
      }
      auto msg = records::BinMsg::from_str(f.text).value();
      if (auto* h = std::get_if<records::BinMsg::Blob>(&msg.body))
        out.push_back("H" + std::to_string(h->i.value_or(999)) + ":" + std::to_string(h->size));
      else if (std::holds_alternative<records::BinMsg::BlobEnd>(msg.body))
        out.push_back("E");
      else
        out.push_back("A");
    }
    return out;
  }
};

TEST(ServeFiles, RefusedBeforeAnyQuestion) {
  LogCapture logs;
  Serving s;
  s.serve(42);
  EXPECT_EQ(s.told(), (std::vector<std::string>{"files_cancel:unknown_offer"}));
  EXPECT_EQ(logs.count("schowek: files_get 42 - nieznana oferta (schowek hosta sie zmienil?)"), 1u);

  // Offered with names, files_from_host withdrawn since.
  Serving named;
  // The offer itself needs no approval, so the refusal can come just from the permission as it
  // stands when the files are asked for.
  const auto id = named.offer({{"a", "x"}});
  auto p = perm_all();
  p.files_from_host = false;
  named.rig.perm->set(p);
  named.serve(id);
  EXPECT_EQ(named.told(), (std::vector<std::string>{"files_cancel:no_permission"}));
  EXPECT_TRUE(named.event_states().empty());  // nobody was asked
  EXPECT_TRUE(named.bin->frames().empty());
}

// 70000 bytes go out as 65536 + 4464. The folder at index 0 sends no frames, yet the files keep
// their offer indexes 1 and 2; the empty file is a header and an end with no chunk between.
TEST(ServeFiles, OwnDeviceGetsNamedFilesWithoutAsking) {
  Serving s;
  s.rig.clip->files_without_approval.store(true);
  const auto id = s.offer({{"d", std::nullopt}, {"d/a.txt", std::string(70000, 'a')}, {"d/b", ""}});
  s.serve(id);
  EXPECT_EQ(s.frames(), (std::vector<std::string>{"H1:70000", "B65536", "B4464", "E", "H2:0", "E"}));
  EXPECT_EQ(s.told(), (std::vector<std::string>{"xfer:start", "files_done", "xfer:done"}));
  EXPECT_EQ(s.event_states(), (std::vector<std::string>{"start", "done"}));
  const auto last = s.rig.control->texts().back();
  EXPECT_EQ(last["done"], 70000);
  EXPECT_EQ(last["total"], 70000);
}

// The question is asked when either the offer needs approval or the session may not skip it; the
// second case shows that files_without_approval does not override an offer made without names.
TEST(ServeFiles, HostUserAnswers) {
  struct Case {
    const char* name;
    bool needs_approval;
    bool own_device;
    bool allow;
    bool cancel_meanwhile;
    std::vector<std::string> told;
  };
  const std::vector<std::string> served = {"xfer:awaiting_host", "xfer:start", "files_done", "xfer:done"};
  const std::vector<std::string> denied = {"xfer:awaiting_host", "files_cancel:denied_by_host"};
  const Case cases[] = {
      {"named, other session kind, allowed", false, false, true, false, served},
      {"without names, own device, allowed", true, true, true, false, served},
      {"refused", false, false, false, false, denied},
      {"allowed, but cancelled meanwhile", true, false, true, true, denied},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture logs;
    Serving s;
    s.rig.clip->files_without_approval.store(c.own_device);
    const auto id = s.offer({{"f", "data"}}, c.needs_approval);
    auto task = s.start(id);
    s.wait_asking(id);
    auto events = s.rig.take_events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0], (host::TransferEvent{"s-1", id, "from_host", "files", {{"f", 4}}, 0, 4, "request"}));
    // The flag must be set before the answer: the other way round, the allowed task could start
    // sending first. An allowed but cancelled request is then told like a refusal.
    if (c.cancel_meanwhile) s.cancel_flag(id);
    s.rig.clip->answer_request(id, c.allow);
    Serving::finish(std::move(task));
    EXPECT_EQ(s.told(), c.told);
    // The whole message is compared. Its files array is empty, although the event for the host
    // user names the file: the viewer learns just the total while the answer is open.
    EXPECT_EQ(s.rig.control->texts()[0], (json{{"t", "xfer"}, {"id", id}, {"dir", "from_host"}, {"files", json::array()},
                                               {"total", 4}, {"done", 0}, {"state", "awaiting_host"}}));
    if (c.told == denied) {
      EXPECT_EQ(s.event_states(), (std::vector<std::string>{"denied"}));
      auto records = s.rig.clip->take_events();
      ASSERT_EQ(records.size(), 1u);
      // dump() writes the keys in alphabetical order, so the text can be compared as a whole. The
      // record of a denial carries no file names.
      EXPECT_EQ(records[0].data.dump(), R"({"dir":"from_host","done":0,"id":)" + std::to_string(id) +
                                            R"(,"state":"denied","total":4})");
      EXPECT_EQ(logs.count("schowek: pobranie oferty " + std::to_string(id) + " odrzucone (denied_by_host)"), 1u);
    } else {
      EXPECT_EQ(s.frames(), (std::vector<std::string>{"H0:4", "B4", "E"}));
      EXPECT_EQ(logs.count("schowek: host zgodzil sie na pobranie oferty " + std::to_string(id)), 1u);
    }
  }
}

TEST(ServeFiles, NoAnswerWithin60s) {
  Serving s;
  const auto id = s.offer({{"f", "data"}});
  auto task = s.start(id);
  s.wait_asking(id);
  // The clock stops 1 ms short of the minute, then steps to exactly 60000 ms, which pins the
  // deadline from both sides.
  s.rig.clock->advance(59999ms);
  EXPECT_FALSE(task.wait_for(50ms));
  s.rig.clock->advance(1ms);
  Serving::finish(std::move(task));
  EXPECT_EQ(s.told(), (std::vector<std::string>{"xfer:awaiting_host", "files_cancel:timeout"}));
  // The late answer finds nothing.
  EXPECT_TRUE(s.rig.clip->requests.empty());
  // The request is gone from the map by now, so even a yes must neither crash nor send a file.
  s.rig.clip->answer_request(id, true);
  EXPECT_TRUE(s.bin->frames().empty());
  EXPECT_EQ(s.event_states(), (std::vector<std::string>{"request", "denied"}));
}

// Both tasks use the offer's id as the key of their request. The second starts once the first is
// waiting, and both end as denied without a clock step, so neither sits out the deadline.
TEST(ServeFiles, SecondRequestForTheSameOfferEndsBoth) {
  Serving s;
  const auto id = s.offer({{"f", "data"}});
  auto first = s.start(id);
  s.wait_asking(id);
  auto second = s.start(id);
  Serving::finish(std::move(first));
  Serving::finish(std::move(second));
  // The two tasks' messages may interleave either way.
  auto told = s.told();
  std::sort(told.begin(), told.end());
  EXPECT_EQ(told, (std::vector<std::string>{"files_cancel:denied_by_host", "files_cancel:denied_by_host",
                                            "xfer:awaiting_host", "xfer:awaiting_host"}));
  EXPECT_TRUE(s.rig.clip->requests.empty());
}

// The flag is set before serving starts. The empty file still gets its header and end, the next
// one is aborted after its header with no bytes sent, and the third is never announced. No
// files_done follows.
TEST(ServeFiles, CancelledBetweenFilesZeroByteFileStillWhole) {
  Serving s;
  s.rig.clip->files_without_approval.store(true);
  const auto id = s.offer({{"empty", ""}, {"full", "0123456789"}, {"more", "x"}});
  s.cancel_flag(id);
  s.serve(id);
  EXPECT_EQ(s.frames(), (std::vector<std::string>{"H0:0", "E", "H1:10", "A"}));
  EXPECT_EQ(s.told(), (std::vector<std::string>{"xfer:start", "xfer:cancelled"}));
  EXPECT_EQ(s.event_states(), (std::vector<std::string>{"start", "cancelled"}));
}

TEST(ServeFiles, UnreadableFile) {
  Serving s;
  s.rig.clip->files_without_approval.store(true);
  const auto id = s.offer({{"a", "aa"}, {"b", "bb"}});
  // The file vanishes between offer and request. The first file has gone out whole by then; the
  // missing one gets no header, and done stays at the 2 bytes sent.
  fs::remove(s.tmp / "b");
  s.serve(id);
  EXPECT_EQ(s.frames(), (std::vector<std::string>{"H0:2", "B2", "E"}));
  EXPECT_EQ(s.told(), (std::vector<std::string>{"xfer:start", "files_cancel:read_error", "xfer:error"}));
  EXPECT_EQ(s.rig.control->texts().back()["done"], 2);
}

TEST(ServeFiles, AFileReadsAtMostItsOfferedSize) {
  Serving s;
  s.rig.clip->files_without_approval.store(true);
  // Grew since the offer (a log being written), and shrank.
  const auto id = s.offer({{"grown", "0123456789", 4}, {"shrunk", "01", 5}});
  s.serve(id);
  // The header repeats the offered size even where the file is now shorter: "shrunk" announces 5
  // and sends 2. "grown" stops after 4 of its 10 bytes.
  EXPECT_EQ(s.frames(), (std::vector<std::string>{"H0:4", "B4", "E", "H1:5", "B2", "E"}));
  const auto ends = s.bin->texts_of("blob_end");
  ASSERT_EQ(ends.size(), 2u);
  // The hash covers the bytes sent, "0123", not the whole file on disk.
  EXPECT_EQ(ends[0]["sha256"], records::sha256_hex(std::vector<std::uint8_t>{'0', '1', '2', '3'}));
  const auto last = s.rig.control->texts().back();
  EXPECT_EQ(last["state"], "done");
  EXPECT_EQ(last["done"], 9);  // the offer's total, as offered
}

TEST(ServeFiles, FilesDoneWaitsUntilClipBinHasSentEverything) {
  for (const bool drains : {true, false}) {
    SCOPED_TRACE(drains);
    Serving s;
    s.rig.clip->files_without_approval.store(true);
    const auto id = s.offer({{"f", "data"}});
    s.bin->set_buffered(4096);
    auto task = s.start(id);
    // The sleeper here is the wait for the channel to drain. The file's frames are already handed
    // over, but files_done must not overtake them on the other channel.
    ASSERT_TRUE(s.rig.clock->wait_for_sleepers(1));
    EXPECT_EQ(s.told(), (std::vector<std::string>{"xfer:start"}));
    if (drains) {
      s.rig.clock->advance(10ms);  // still buffered: waits on
      ASSERT_TRUE(s.rig.clock->wait_for_sleepers(1));
      EXPECT_EQ(s.told().size(), 1u);
      s.bin->set_buffered(0);
      s.rig.clock->advance(10ms);
    } else {
      // With the buffer stuck at 4096, the wait still holds 10 ms before the limit. The last step
      // reaches it, and files_done goes out although the channel never drained.
      s.rig.clock->advance(clip::kBinFlushLimit - 10ms);
      ASSERT_TRUE(s.rig.clock->wait_for_sleepers(1));
      EXPECT_EQ(s.told().size(), 1u);
      s.rig.clock->advance(10ms);  // 10 s at most
    }
    Serving::finish(std::move(task));
    EXPECT_EQ(s.told(), (std::vector<std::string>{"xfer:start", "files_done", "xfer:done"}));
  }
}

}  // namespace
