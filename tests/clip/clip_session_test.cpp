/*
 * Each test drives a clip session by filling its public tables (host_offers, incoming, requests)
 * or the fake clipboard, then runs one of its coroutines with run(). Results are read where the
 * session leaves them: JSON frames in the control channel, TransferEvents in the host queue, and
 * records from the session's own take_events(). run() returns only once the coroutine has
 * finished, so the checks after it need no waiting. The folder tests redirect XDG_CACHE_HOME
 * through CacheHome, which has to exist before clip_temp_dir is called.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

#include "clip_rig.hpp"
#include "order/text_helpers.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tqv_test;
using records::FileEntry;

// A folder, a 10-byte file and an empty file. The total is therefore 10, and the empty file must
// still be listed although it adds nothing.
const std::vector<FileEntry> kEntries = {{0, "docs", 0, true}, {1, "docs/a.txt", 10, false}, {2, "b.bin", 0, false}};

TEST(ClipSession, NewSessionStartsEmpty) {
  ClipRig rig;
  EXPECT_EQ(rig.clip->current_perm(), records::Perm{});  // all false before authorisation
  rig.perm->set(perm_all());
  // The session shares the rig's PermCell, so a set() shows at the next read without the session
  // being told.
  EXPECT_EQ(rig.clip->current_perm(), perm_all());
  EXPECT_EQ(rig.clip->take_id(), 1u);
  EXPECT_EQ(rig.clip->take_id(), 2u);
  EXPECT_FALSE(rig.clip->files_without_approval.load());
  EXPECT_FALSE(rig.clip->snapshot_image.get());
  // The rig's constructor has already installed its own channel, so this call returns false and
  // the first pointer stays.
  EXPECT_FALSE(rig.clip->set_bin(std::make_shared<RecordingChannel>()));  // a second clip-bin is ignored
  EXPECT_EQ(rig.clip->bin(), rig.bin);
}

TEST(ClipSession, ReportTransferThreeWays) {
  ClipRig rig;
  run(rig, rig.clip->report_transfer(4, "to_host", "start", kEntries, 0, 10));
  run(rig, rig.clip->report_transfer(4, "to_host", "progress", kEntries, 5, 10));
  run(rig, rig.clip->report_transfer(4, "to_host", "done", kEntries, 10, 10));

  // Only "start" lists files: the files, not the folders, with their sizes.
  const auto xfer = rig.control->texts();
  ASSERT_EQ(xfer.size(), 3u);
  // Compared as text because the key order counts here. The stored record further down has no "t"
  // and its keys come out sorted, as nlohmann::json does by default.
  EXPECT_EQ(rig.control->frames()[0].text,
            R"({"t":"xfer","id":4,"dir":"to_host","files":[["docs/a.txt",10],["b.bin",0]],"total":10,"done":0,"state":"start"})");
  EXPECT_EQ(xfer[1]["files"], nlohmann::json::array());
  EXPECT_EQ(xfer[1]["state"], "progress");
  EXPECT_EQ(xfer[2]["files"], nlohmann::json::array());

  const auto events = rig.take_events();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0], (host::TransferEvent{"s-1", 4, "to_host", "files", {{"docs/a.txt", 10}, {"b.bin", 0}}, 0, 10,
                                            "start"}));
  EXPECT_EQ(events[1].state, "progress");
  EXPECT_EQ(events[1].done, 5u);
  EXPECT_TRUE(events[2].files.empty());

  // "progress" leaves no record; records are taken once.
  auto records = rig.clip->take_events();
  // Three reports give three frames and three events, but only two records.
  ASSERT_EQ(records.size(), 2u);
  // The bound shows that the unit is milliseconds: a Unix time in seconds would be about a
  // thousand times smaller and fail.
  EXPECT_GT(records[0].unix_ms, 1700000000000u);
  EXPECT_EQ(records[0].data.dump(),
            R"({"dir":"to_host","done":0,"files":[["docs/a.txt",10],["b.bin",0]],"id":4,"state":"start","total":10})");
  EXPECT_EQ(records[1].data["state"], "done");
  EXPECT_EQ(records[1].data["files"], nlohmann::json::array());
  EXPECT_TRUE(rig.clip->take_events().empty());
}

TEST(ClipSession, WithoutControlChannelOrHostServiceReportsAreDroppedQuietly) {
  ClipRig rig;
  rig.clip->set_control(nullptr);
  // Assigning an empty receiver destroys the old one, so the session's sender is left without a
  // reader.
  rig.events_rx = {};  // the host service is gone
  run(rig, rig.clip->report_transfer(1, "from_host", "done", kEntries, 0, 0));
  EXPECT_EQ(rig.control->sends(), 0u);
  EXPECT_EQ(rig.clip->take_events().size(), 1u);  // the summary still has it

  rig.clip->set_control(rig.control);
  // Counting from 0, this makes even the first send fail. No expectation follows the report
  // because run() itself checks that the task ended with a value.
  rig.control->fail_from(0, "closed");
  run(rig, rig.clip->report_transfer(1, "from_host", "done", kEntries, 0, 0));  // a failed send is ignored
}

// The same id sits in both tables, so one cancel has to deal with an offer in each direction.
TEST(ClipSession, CancelLooksInBothDirections) {
  ClipRig rig;
  tqv_test::TempDir tmp;
  const fs::path folder = tmp / "offer-7";
  fs::create_directories(folder / "docs");
  tqv_test::write_file(folder / "docs" / "a.txt", "0123456789");
  clip::HostOffer host_offer;
  // Copied before host_offer is moved into the map. The pointer shares the flag, so the store made
  // by cancel() is visible through it.
  auto cancel_flag = host_offer.cancel;
  rig.clip->host_offers.emplace(7, std::move(host_offer));
  // The 10 and the 4 come back below as the total and done of the "cancelled" report.
  rig.clip->incoming.emplace(7, clip::IncomingOffer{kEntries, folder, {}, 10, 4, 1});

  run(rig, rig.clip->cancel(7, "cancelled_by_host"));
  EXPECT_TRUE(cancel_flag->load());
  EXPECT_EQ(rig.clip->host_offers.count(7), 1u);  // a host offer stays, flagged
  EXPECT_TRUE(rig.clip->incoming.empty());
  EXPECT_FALSE(fs::exists(folder));
  const auto sent = rig.control->texts();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0]["t"], "xfer");
  EXPECT_EQ(sent[0]["dir"], "to_host");
  EXPECT_EQ(sent[0]["state"], "cancelled");
  EXPECT_EQ(sent[0]["done"], 4);
  EXPECT_EQ(sent[0]["total"], 10);
  EXPECT_EQ(sent[1], nlohmann::json({{"t", "files_cancel"}, {"id", 7}, {"reason", "cancelled_by_host"}}));
  // Only the incoming offer is reported as a transfer; for the host offer, setting the flag is all
  // that happens.
  EXPECT_EQ(rig.take_events().size(), 1u);
}

TEST(ClipSession, CancelOfAnUnknownId) {
  ClipRig rig;
  // Without a reason and without a matching offer there is nothing to tell either side.
  run(rig, rig.clip->cancel(9, std::nullopt));
  EXPECT_EQ(rig.control->sends(), 0u);
  EXPECT_TRUE(rig.take_events().empty());

  run(rig, rig.clip->cancel(9, "cancelled_by_host"));  // with a reason the viewer hears it all the same
  EXPECT_EQ(rig.control->texts(), (std::vector<nlohmann::json>{
                                      {{"t", "files_cancel"}, {"id", 9}, {"reason", "cancelled_by_host"}}}));
}

TEST(ClipSession, RevokeCancelsWhatThePermissionsNoLongerAllow) {
  struct Case {
    const char* name;
    bool files, files_from_host;
    std::vector<std::uint32_t> cancelled;  // in order
  };
  const Case cases[] = {
      {"both kept", true, true, {}},
      {"files_from_host withdrawn", true, false, {2, 4}},  // 3 went out without names and keeps going
      {"files withdrawn", false, true, {1, 5}},
      {"both withdrawn", false, false, {1, 5, 2, 4}},  // viewer offers first
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ClipRig rig;
    LogCapture logs;
    // The higher id goes in first, so the ascending order expected in "cancelled" cannot come from
    // the order of insertion.
    for (std::uint32_t id : {4u, 2u}) rig.clip->host_offers.emplace(id, clip::HostOffer{});
    clip::HostOffer unnamed;
    // This is what marks offer 3 as sent without names, and so exempts it when files_from_host is
    // withdrawn.
    unnamed.needs_approval = true;
    rig.clip->host_offers.emplace(3, std::move(unnamed));
    for (std::uint32_t id : {5u, 1u}) rig.clip->incoming.emplace(id, clip::IncomingOffer{{}, "", {}, 0, 0, 1});

    records::Perm perm = perm_all();
    perm.files = c.files;
    perm.files_from_host = c.files_from_host;
    run(rig, rig.clip->revoke(perm));

    std::vector<std::uint32_t> told;
    for (const auto& j : rig.control->texts_of("files_cancel")) {
      EXPECT_EQ(j["reason"], "revoked");
      told.push_back(j["id"]);
    }
    EXPECT_EQ(told, c.cancelled);
    // One Info line for each cancelled offer. The text is matched as written, in Polish, so
    // rewording the log message breaks this count.
    EXPECT_EQ(logs.count(tqv_core::log::Level::Info, "przerwany - odebrane uprawnienie"), c.cancelled.size());
    EXPECT_FALSE(rig.clip->host_offers.at(3).cancel->load());
    // at() also proves that a cancelled host offer stays in its table with the flag set, while
    // cancelled incoming offers are erased.
    EXPECT_EQ(rig.clip->host_offers.at(2).cancel->load(), !c.files_from_host);
    EXPECT_EQ(rig.clip->incoming.size(), c.files ? 2u : 0u);
  }
}

TEST(ClipSession, AnswerRequest) {
  ClipRig rig;
  rig.clip->answer_request(1, true);  // nobody waits: nothing happens

  auto [tx, rx] = async::make_oneshot<bool>();
  rig.clip->requests.emplace(5, std::move(tx));
  rig.clip->answer_request(5, false);
  // No wait is needed: answer_request has delivered the value by the time it returns. The outer
  // optional says that an answer came, the inner bool what it was.
  auto got = rx.try_recv();
  ASSERT_TRUE(got);
  EXPECT_FALSE(*got);
  EXPECT_TRUE(rig.clip->requests.empty());

  auto [tx2, rx2] = async::make_oneshot<bool>();
  rig.clip->requests.emplace(6, std::move(tx2));
  rx2 = {};                           // the waiter has gone
  rig.clip->answer_request(6, true);  // the answer is dropped
  EXPECT_TRUE(rig.clip->requests.empty());
}

TEST(ClipSession, SnapshotRecordsTheFileListAndTheImage) {
  ClipRig rig;
  rig.platform->set_clipboard_files({"/tmp/a", "/tmp/b"});
  run(rig, rig.clip->snapshot_clipboard());
  EXPECT_EQ(rig.clip->snapshot_files.get(), (std::vector<fs::path>{"/tmp/a", "/tmp/b"}));
  EXPECT_FALSE(rig.clip->snapshot_image.get());

  const std::vector<std::uint8_t> px(16, 0x40);
  // 2 x 2 pixels of 4 bytes make the 16 bytes of px. The image replaces the file list, so the
  // second snapshot must also clear what the first one stored.
  rig.platform->set_clipboard_image(2, 2, px);
  run(rig, rig.clip->snapshot_clipboard());
  EXPECT_TRUE(rig.clip->snapshot_files.get().empty());
  EXPECT_EQ(rig.clip->snapshot_image.get(), clip::image_fingerprint(2, 2, px));
}

// Points the user's cache folder at a temporary one for one test.
class CacheHome {
 public:
  // The environment belongs to the whole process, and changing it while other threads read it is
  // unsafe. Declare this before any ClipRig: it then changes the variable before the runtime's
  // threads start and restores it after they have stopped.
  CacheHome() {
    // Copied into a string, since the pointer from getenv may not survive the setenv that follows.
    if (const char* old = std::getenv("XDG_CACHE_HOME")) old_ = old;
    ::setenv("XDG_CACHE_HOME", tmp_.path().c_str(), 1);
  }
  // A variable that was unset is removed again rather than left empty.
  ~CacheHome() {
    if (old_) ::setenv("XDG_CACHE_HOME", old_->c_str(), 1);
    else ::unsetenv("XDG_CACHE_HOME");
  }
  const fs::path& path() const { return tmp_.path(); }

 private:
  tqv_test::TempDir tmp_;
  std::optional<std::string> old_;
};

// Uses lstat, so a symbolic link is reported as itself and not as its target. If the call fails,
// the zeroed struct gives mode 0.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 0777;
}

TEST(ClipTempDir, PrivateFoldersUnderTheUsersCache) {
  CacheHome cache;
  // The ':' and '/' test the folder name: used raw, the slash would split the session into two
  // levels. A plain name such as "abc-1" below is kept unchanged.
  ClipRig rig("a1:b/2");
  auto dir = rig.clip->clip_temp_dir(7);
  ASSERT_TRUE(dir) << dir.error();
  const fs::path session_dir = cache.path() / "farlin-remote" / "clip" / tqv_core::order::clip_folder_name("a1:b/2");
  EXPECT_EQ(*dir, session_dir / "7");
  EXPECT_FALSE(fs::exists(*dir));  // the offer makes its own folder
  for (const fs::path& p : {cache.path() / "farlin-remote", cache.path() / "farlin-remote" / "clip", session_dir})
    EXPECT_EQ(mode_of(p), 0700u) << p;

  // A level that others could reach is narrowed again.
  fs::permissions(session_dir, fs::perms(0777));
  // A different offer id, but the same session folder: its mode is put right on a later call too,
  // not just when it is created.
  ASSERT_TRUE(rig.clip->clip_temp_dir(8));
  EXPECT_EQ(mode_of(session_dir), 0700u);

  ClipRig plain("abc-1");
  EXPECT_EQ(plain.clip->clip_temp_dir(1).value(), cache.path() / "farlin-remote" / "clip" / "abc-1" / "1");
}

TEST(ClipTempDir, ALinkPlantedInTheWayIsRefused) {
  CacheHome cache;
  tqv_test::TempDir elsewhere;
  fs::create_directory_symlink(elsewhere.path(), cache.path() / "farlin-remote");
  ClipRig rig;
  auto dir = rig.clip->clip_temp_dir(1);
  ASSERT_FALSE(dir);
  EXPECT_NE(dir.error().find("not a private folder"), std::string::npos) << dir.error();
  // Nothing was created through the link before the refusal.
  EXPECT_TRUE(fs::is_empty(elsewhere.path()));

  // Removes the link itself, not the folder it points to, which frees the name for a regular file.
  fs::remove(cache.path() / "farlin-remote");
  tqv_test::write_file(cache.path() / "farlin-remote", "not a folder");
  EXPECT_FALSE(rig.clip->clip_temp_dir(1));
}

}  // namespace
