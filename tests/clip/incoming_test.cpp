// Viewer offers and the receiver of "clip-bin": what is refused, where the
// files land, when an offer completes, and that nothing partial stays.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <filesystem>
#include <functional>
#include <future>
#include <limits>
#include <thread>

#include "clip/incoming.hpp"
#include "clip/png.hpp"
#include "clip/png_lane.hpp"
#include "clip/receiver.hpp"
#include "support/log_capture.hpp"
#include "png_fixture.hpp"
#include "transfer_rig.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tqv_test;
using records::FileEntry;
using namespace std::chrono_literals;

// Each index is read from out.size() before the push, so the entries are numbered 0, 1, 2 in the
// order given and pass the index rule; none is a folder. A case built with this can therefore fail
// only on its paths or sizes.
std::vector<FileEntry> files_of(std::vector<std::pair<std::string, std::uint64_t>> items) {
  std::vector<FileEntry> out;
  for (auto& [path, size] : items) out.push_back({static_cast<std::uint32_t>(out.size()), path, size, false});
  return out;
}

std::string bytes_text(const std::vector<std::uint8_t>& v) { return std::string(v.begin(), v.end()); }

// symlink_status looks at the entry itself, so a link that leads to a regular file does not count
// as one.
bool is_plain_file(const fs::path& p) { return fs::is_regular_file(fs::symlink_status(p)); }

// A session receiving on "clip-bin" with every permission.
struct Receiving {
  // Declared first, so it is built before the rig and the receiver and destroyed after both.
  CacheFolder cache;
  // Shared with the receiver coroutine: the test pushes frames in at this end and closes it with
  // end().
  std::shared_ptr<FeedChannel> feed = std::make_shared<FeedChannel>();
  ClipRig rig;
  async::JoinHandle<void> task;

  // The permissions are set before the receiver is spawned, so that no frame is handled under the
  // rig's starting set.
  Receiving() {
    rig.perm->set(perm_all());
    task = async::spawn(rig.rt.executor(), clip::receive_clip_blobs(rig.clip, feed), "receiver");
  }
  // Ending the feed is what lets the receiver return, and it must return before the members go,
  // because it runs on the rig's executor. If it has not within 10 s the process is aborted, since
  // going on would destroy the rig under a running coroutine.
  ~Receiving() {
    feed->end();
    if (!task.wait_for(10s)) {
      ADD_FAILURE() << "receiver did not end";
      std::abort();
    }
  }
  void offer(std::uint32_t id, const std::vector<FileEntry>& entries) {
    run(rig, clip::accept_viewer_offer(rig.clip, id, entries));
  }
  // The receiver works on its own executor, so a test calls this after feeding and before looking
  // at any result. The ASSERT only leaves this method: when the wait fails the test is marked
  // failed but goes on with its next line.
  void handled() { ASSERT_TRUE(feed->wait_handled()); }
  fs::path folder(std::uint32_t id) { return rig.clip->clip_temp_dir(id).value(); }
  // The lock is needed because the receiver takes finished and cancelled offers out of the map
  // while the test runs.
  bool waiting(std::uint32_t id) {
    std::lock_guard lock(rig.clip->incoming_mutex);
    return rig.clip->incoming.contains(id);
  }
  // Progress events are left out, so tests can compare the exact list of state changes, such as
  // start and done.
  std::vector<std::string> states() {
    std::vector<std::string> out;
    for (const auto& ev : rig.take_events())
      if (ev.state != "progress") out.push_back(ev.state);
    return out;
  }
};

// ---- offers ----

TEST(ViewerOffer, Checks) {
  // With 2 added, a plain 64-bit sum would wrap round to 1 and look like a tiny offer; the "sum
  // past 2^64" case needs the check to notice that.
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  std::vector<FileEntry> many(10000);
  // Index equals position and each path differs, so the number of entries is the only thing these
  // lists put to the test.
  for (std::uint32_t k = 0; k < many.size(); ++k) many[k] = {k, "f" + std::to_string(k), 1, false};
  auto too_many = many;
  // The extra entry carries the right next index, 10000, so it can be refused for the count alone.
  too_many.push_back({10000, "last", 1, false});
  struct Case {
    const char* name;
    std::vector<FileEntry> entries;
    // No value means that the offer passes.
    std::optional<std::string> reason;
  };
  // Entry k must carry index k, which is why 0, 2, 1 is refused although each number appears once.
  // The size limit is inclusive: 4294967295 + 1 = 4294967296 passes, one byte more is "too_large".
  // The NUL path is built with an explicit length of 3, as a plain literal would end at "a" and be
  // a good path.
  const Case cases[] = {
      {"10,000 entries", many, std::nullopt},
      {"10,001 entries", too_many, "bad_offer"},
      {"no entry", {}, "bad_offer"},
      {"indexes 0, 2, 1", {{0, "a", 1, false}, {2, "b", 1, false}, {1, "c", 1, false}}, "bad_path"},
      {"index repeated", {{0, "a", 1, false}, {0, "b", 1, false}}, "bad_path"},
      {"index missing", {{1, "a", 1, false}}, "bad_path"},
      {"parent", files_of({{"ok", 1}, {"../evil", 1}}), "bad_path"},
      {"parent inside", files_of({{"a/../../x", 1}}), "bad_path"},
      {"absolute", files_of({{"/etc/passwd", 1}}), "bad_path"},
      {"backslash", files_of({{"a\\b", 1}}), "bad_path"},
      {"NUL", files_of({{std::string("a\0b", 3), 1}}), "bad_path"},
      {"empty part", files_of({{"a//b", 1}}), "bad_path"},
      {"exactly 4 GiB", files_of({{"a", 4294967295ULL}, {"b", 1}}), std::nullopt},
      {"4 GiB and a byte", files_of({{"a", 4294967296ULL}, {"b", 1}}), "too_large"},
      {"sum past 2^64", files_of({{"a", max}, {"b", 2}}), "too_large"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(clip::check_viewer_offer(c.entries), c.reason);
  }
}

// No receiver is started, because the refusal happens wholly inside accept_viewer_offer. The
// viewer gets one files_cancel with the reason of the check, and the application hears nothing.
// The good-looking case of a folder or a map entry left behind is ruled out at the end.
TEST(ViewerOffer, RefusedOfferLeavesNothing) {
  CacheFolder cache;
  LogCapture logs;
  ClipRig rig;
  run(rig, clip::accept_viewer_offer(rig.clip, 5, files_of({{"../evil", 3}})));
  const auto sent = rig.control->texts();
  // An ASSERT, because the next line indexes into the list.
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0], (nlohmann::json{{"t", "files_cancel"}, {"id", 5}, {"reason", "bad_path"}}));
  EXPECT_EQ(logs.count(tqv_core::log::Level::Warn, "schowek: odrzucona oferta 5 (bad_path)"), 1u);
  EXPECT_TRUE(rig.take_events().empty());
  EXPECT_TRUE(rig.clip->take_events().empty());
  EXPECT_FALSE(fs::exists(rig.clip->clip_temp_dir(5).value()));
  EXPECT_TRUE(rig.clip->incoming.empty());
}

TEST(ViewerOffer, AcceptedOfferAsksForItsFiles) {
  Receiving r;
  // Folders are entries of their own and come before what they hold; indexes run over folders and
  // files together, so the files here are 2 and 3.
  r.offer(3, {{0, "docs", 0, true}, {1, "docs/sub", 0, true}, {2, "docs/sub/a.txt", 5, false}, {3, "b", 2, false}});
  const auto sent = r.rig.control->texts();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0]["state"], "start");
  // Folder entries are left out of the announced list, and the total is 5 + 2 = 7 bytes.
  EXPECT_EQ(sent[0]["files"], nlohmann::json::parse(R"([["docs/sub/a.txt",5],["b",2]])"));
  EXPECT_EQ(sent[0]["total"], 7);
  // The start message goes out before the request for the files.
  EXPECT_EQ(sent[1], (nlohmann::json{{"t", "files_get"}, {"id", 3}}));
  EXPECT_TRUE(r.waiting(3));
  // Counts files, not entries: four entries, two of them folders, leave 2. The offer is complete
  // when this reaches zero.
  EXPECT_EQ(r.rig.clip->incoming.at(3).files_left, 2u);
  // The folders are there, private, before any file arrives.
  const fs::path folder = r.folder(3);
  for (const fs::path& p : {folder, folder / "docs", folder / "docs" / "sub"}) {
    // lstat rather than stat, so that a link to a folder would not pass for a folder.
    struct stat st {};
    ASSERT_EQ(::lstat(p.c_str(), &st), 0) << p;
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // The mask drops the file type bits and keeps the permission bits: access for the owner only.
    EXPECT_EQ(st.st_mode & 0777, 0700u) << p;
  }
}

TEST(ViewerOffer, FoldersOnlyCompleteAtOnce) {
  Receiving r;
  // With no file to wait for, no blob will ever come to complete the offer, so accepting it has to
  // finish it as well.
  r.offer(4, {{0, "a", 0, true}, {1, "a/b", 0, true}, {2, "c", 0, true}});
  const auto sent = r.rig.control->texts();
  ASSERT_EQ(sent.size(), 2u);  // start and done, no files_get
  EXPECT_EQ(sent[1]["state"], "done");
  EXPECT_EQ(sent[1]["done"], 0);
  EXPECT_EQ(sent[1]["total"], 0);
  EXPECT_FALSE(r.waiting(4));
  const fs::path folder = r.folder(4);
  EXPECT_TRUE(fs::is_directory(folder / "a" / "b"));
  // Only top-level items are put on the clipboard; a/b is reached through a.
  EXPECT_EQ(r.rig.platform->clipboard_files(), (std::vector<fs::path>{folder / "a", folder / "c"}));
  // The session keeps the same list that it put on the clipboard.
  EXPECT_EQ(r.rig.clip->snapshot_files.get(), r.rig.platform->clipboard_files());
}

TEST(ViewerOffer, SecondOfferUnderTheSameIdReplacesTheFirst) {
  Receiving r;
  r.offer(6, files_of({{"old.txt", 3}}));
  const fs::path folder = r.folder(6);
  // Something the first offer did not name: it disappears only if the whole folder is cleared, not
  // if just the offered files are.
  write_file(folder / "stray", "x");
  r.offer(6, files_of({{"new.txt", 2}}));
  EXPECT_FALSE(fs::exists(folder / "stray"));  // the folder was emptied
  // The map holds one offer per id, so entry 0 now means new.txt.
  EXPECT_EQ(r.rig.clip->incoming.at(6).entries[0].path, "new.txt");
  // Two bytes fit the new entry 0 only; the old one announced three, and a blob of another size is
  // not taken.
  feed_blob(*r.feed, 1, "file", {'h', 'i'}, 6u, 0u);
  r.handled();
  EXPECT_EQ(read_file(folder / "new.txt"), "hi");
  EXPECT_FALSE(r.waiting(6));
}

// ---- files arriving ----

TEST(Receiver, OfferCompletesWhenEveryFileIsIntact) {
  Receiving r;
  const auto a = pattern(200000, 1);
  r.offer(7, {{0, "a", 0, true}, {1, "a/b.txt", a.size(), false}, {2, "empty", 0, false}});
  const fs::path folder = r.folder(7);
  r.feed->binary({1, 2, 3});  // a chunk before any header is ignored
  feed_blob(*r.feed, 1, "file", a, 7u, 1u);
  r.handled();
  // One of two files is in, so the offer stays in the map and the clipboard is still untouched.
  EXPECT_TRUE(r.waiting(7));  // one file still to come
  EXPECT_TRUE(r.rig.platform->clipboard_files().empty());
  // A zero-byte file: a header, no chunk, the digest of nothing.
  feed_blob(*r.feed, 2, "file", {}, 7u, 2u);
  r.handled();
  EXPECT_FALSE(r.waiting(7));
  EXPECT_EQ(read_file(folder / "a" / "b.txt"), bytes_text(a));
  EXPECT_TRUE(is_plain_file(folder / "empty"));
  EXPECT_EQ(fs::file_size(folder / "empty"), 0u);
  // Only the top-level item: a, not a/b.txt.
  EXPECT_EQ(r.rig.platform->clipboard_files(), (std::vector<fs::path>{folder / "a", folder / "empty"}));
  // The arrival of the first file alone causes no state of its own.
  EXPECT_EQ(r.states(), (std::vector<std::string>{"start", "done"}));
  // The empty file adds nothing, so the bytes done equal the size of the other one.
  EXPECT_EQ(r.rig.control->texts().back()["done"], a.size());
}

// The count of missing files may drop only once per index. If the repeat counted too, it would go
// from 2 to 0 and the offer would complete without y.
TEST(Receiver, AFileSentTwiceCountsOnce) {
  Receiving r;
  r.offer(8, files_of({{"x", 3}, {"y", 3}}));
  feed_blob(*r.feed, 1, "file", {1, 2, 3}, 8u, 0u);
  // The bytes differ from the first blob's, so the content of x shows below which of the two was
  // kept.
  feed_blob(*r.feed, 2, "file", {4, 5, 6}, 8u, 0u);  // index 0 again: goes nowhere
  r.handled();
  EXPECT_TRUE(r.waiting(8));  // y is still missing
  EXPECT_EQ(read_file(r.folder(8) / "x"), std::string("\1\2\3"));
  feed_blob(*r.feed, 3, "file", {7, 8, 9}, 8u, 1u);
  r.handled();
  EXPECT_FALSE(r.waiting(8));
}

// A blob can fail in two ways. If it is broken off, the partial file is removed and the offer
// waits on, so the same file can be sent again. If it reaches its own blob_end but digest or size
// is wrong, the whole offer is cancelled with "checksum" and its folder is removed.
TEST(Receiver, BlobsThatDoNotEndIntactLeaveNoFile) {
  const std::vector<std::uint8_t> data = pattern(100);
  const std::vector<std::uint8_t> half(data.begin(), data.begin() + 50);
  struct Case {
    const char* name;
    // Runs on the test's thread and pushes the frames of one broken transfer, each for blob 1,
    // offer 9, entry 0, announced as 100 bytes.
    std::function<void(FeedChannel&)> feed;
    bool cancelled;  // the offer ends with "checksum"
  };
  const Case cases[] = {
      {"a second header", [&](FeedChannel& f) { f.text(blob_header(1, "file", 100, 9, 0)); f.binary(half);
                                                f.text(blob_header(2, "image", 4)); }, false},
      {"blob_end with another id", [&](FeedChannel& f) { f.text(blob_header(1, "file", 100, 9, 0)); f.binary(half);
                                                        // The id alone is enough to break the blob off: 5 is
                                                        // not the open blob 1.
                                                        f.text(blob_end(5, records::sha256_hex(data))); }, false},
      {"blob_abort", [&](FeedChannel& f) { f.text(blob_header(1, "file", 100, 9, 0)); f.binary(half);
                                           f.text(blob_abort(1)); }, false},
      {"more bytes than announced", [&](FeedChannel& f) { f.text(blob_header(1, "file", 100, 9, 0)); f.binary(data);
                                                          // The 101st byte is past the announced 100, so the
                                                          // blob ends here without any blob_end.
                                                          f.binary({1}); }, false},
      {"close notice", [&](FeedChannel& f) { f.text(blob_header(1, "file", 100, 9, 0)); f.binary(half);
                                             f.close_notice(); }, false},
      {"digest in upper case", [&](FeedChannel& f) {
         // The bytes are complete and the digest is right but for its letters' case: the
         // comparison is exact and takes lower-case hex only.
         std::string sha = records::sha256_hex(data);
         for (char& ch : sha) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
         f.text(blob_header(1, "file", 100, 9, 0)); f.binary(data); f.text(blob_end(1, sha)); }, true},
      {"too few bytes", [&](FeedChannel& f) { f.text(blob_header(1, "file", 100, 9, 0)); f.binary(half);
                                              // The digest matches the 50 bytes that were sent, so
                                              // only the comparison with the announced size can
                                              // refuse this blob.
                                              f.text(blob_end(1, records::sha256_hex(half))); }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Fresh for each case, so the counts start from zero, and declared before the receiver so that
    // it outlives it.
    LogCapture logs;
    Receiving r;
    r.offer(9, files_of({{"f.bin", 100}}));
    const fs::path file = r.folder(9) / "f.bin";
    c.feed(*r.feed);
    // The branch hangs on the case's name: renaming that case in the table means changing this
    // string too.
    const bool closed = std::string(c.name) == "close notice";
    if (closed) ASSERT_TRUE(r.task.wait_for(10s));  // the receiver ends with its channel
    else r.handled();
    // The status is that of the entry itself, so even a dangling link left at this path would
    // count as existing.
    EXPECT_FALSE(fs::exists(fs::symlink_status(file)));
    EXPECT_TRUE(r.rig.platform->clipboard_files().empty());
    if (c.cancelled) {
      EXPECT_FALSE(r.waiting(9));
      // Cancelling removes the offer's folder with all in it, not just the bad file.
      EXPECT_FALSE(fs::exists(r.folder(9)));
      EXPECT_EQ(r.states(), (std::vector<std::string>{"start", "cancelled"}));
      EXPECT_EQ(r.rig.control->texts().back(), (nlohmann::json{{"t", "files_cancel"}, {"id", 9}, {"reason", "checksum"}}));
      EXPECT_EQ(logs.count(tqv_core::log::Level::Warn, "schowek: plik " + file.string() +
                                                           " - zla suma kontrolna albo rozmiar"), 1u);
    } else {
      EXPECT_TRUE(r.waiting(9));  // the offer waits on; the file may come again
      EXPECT_EQ(r.states(), (std::vector<std::string>{"start"}));
      // The receiver has ended with its channel, so nobody is left to take a second attempt.
      if (closed) continue;
      // The same entry under a new blob id: it is accepted only if the failed attempt was not
      // counted as received.
      feed_blob(*r.feed, 3, "file", data, 9u, 0u);
      r.handled();
      EXPECT_EQ(read_file(file), bytes_text(data));
      EXPECT_FALSE(r.waiting(9));
    }
  }
}

// An abort counts only for the open blob. Id 2 is not the open blob 1, so the chunks before and
// after it join into one file of 4 bytes. This differs from a blob_end with a foreign id, which
// does break the blob off.
TEST(Receiver, AbortWithAnotherIdLeavesTheBlobOpen) {
  Receiving r;
  r.offer(10, files_of({{"f", 4}}));
  r.feed->text(blob_header(1, "file", 4, 10, 0));
  r.feed->binary({1, 2});
  r.feed->text(blob_abort(2));
  r.feed->binary({3, 4});
  r.feed->text(blob_end(1, records::sha256_hex(std::vector<std::uint8_t>{1, 2, 3, 4})));
  r.handled();
  EXPECT_EQ(read_file(r.folder(10) / "f"), std::string("\1\2\3\4"));
}

// Only entry 1 of offer 11 with exactly 3 bytes would be taken, and each blob below misses that in
// one respect. Such blobs are swallowed without cancelling the offer or making a file, and the
// receiver goes on to the next header.
TEST(Receiver, BlobsThatFitNoEntryGoNowhere) {
  Receiving r;
  r.offer(11, {{0, "d", 0, true}, {1, "d/f", 3, false}});
  const std::vector<std::uint8_t> three{1, 2, 3};
  feed_blob(*r.feed, 1, "file", three, 11u, 0u);            // a folder entry
  feed_blob(*r.feed, 2, "file", three, 11u, 5u);            // no such index
  feed_blob(*r.feed, 3, "file", {1, 2}, 11u, 1u);           // another size
  feed_blob(*r.feed, 4, "file", three, 12u, 1u);            // no such offer
  feed_blob(*r.feed, 5, "file", three, std::nullopt, 1u);   // no offer at all
  feed_blob(*r.feed, 6, "other", three, 11u, 1u);           // another kind
  r.handled();
  EXPECT_TRUE(r.waiting(11));
  EXPECT_FALSE(fs::exists(r.folder(11) / "d" / "f"));
  EXPECT_EQ(r.states(), (std::vector<std::string>{"start"}));
}

TEST(Receiver, LinksInTheOfferFolderAreNeverFollowed) {
  Receiving r;
  // Stands for a place outside the offer folder; nothing in it may change or be added.
  TempDir outside;
  write_file(outside / "target", "keep");
  r.offer(12, {{0, "d", 0, true}, {1, "d/in.txt", 2, false}, {2, "top.txt", 2, false}});
  const fs::path folder = r.folder(12);
  // A link put where a file goes is replaced, never written through.
  fs::create_symlink(outside / "target", folder / "top.txt");
  feed_blob(*r.feed, 1, "file", {'o', 'k'}, 12u, 2u);
  // A link put where a folder is: the file below it is not made anywhere.
  fs::remove(folder / "d");
  // If this link were followed, d/in.txt would be made as in.txt in the outside folder, which is
  // checked below.
  fs::create_directory_symlink(outside.path(), folder / "d");
  feed_blob(*r.feed, 2, "file", {'n', 'o'}, 12u, 1u);
  r.handled();
  EXPECT_EQ(read_file(outside / "target"), "keep");
  EXPECT_FALSE(fs::exists(outside / "in.txt"));
  EXPECT_TRUE(is_plain_file(folder / "top.txt"));
  EXPECT_EQ(read_file(folder / "top.txt"), "ok");
  // in.txt was not received, so the offer is one file short and stays open.
  EXPECT_TRUE(r.waiting(12));
}

TEST(Receiver, FilesPermissionWithdrawnMidBlob) {
  Receiving r;
  r.offer(13, files_of({{"f", 4}}));
  r.feed->text(blob_header(1, "file", 4, 13, 0));
  r.feed->binary({1, 2});
  // Waits until the first chunk is written; otherwise the permission change below could overtake
  // the header and the file would never be opened.
  r.handled();
  // The file grows under its final name from the header on, so breaking off has to delete it.
  EXPECT_TRUE(fs::exists(r.folder(13) / "f"));
  auto p = perm_all();
  p.files = false;
  r.rig.perm->set(p);
  // The permission is looked at again after the header. The rest of the blob is correct in size
  // and digest and is still not kept.
  r.feed->binary({3, 4});
  r.feed->text(blob_end(1, records::sha256_hex(std::vector<std::uint8_t>{1, 2, 3, 4})));
  r.handled();
  EXPECT_FALSE(fs::exists(r.folder(13) / "f"));
  // Only the blob is dropped; the offer itself is not cancelled.
  EXPECT_TRUE(r.waiting(13));
}

TEST(Receiver, ProgressAtMostEvery250ms) {
  Receiving r;
  r.offer(14, files_of({{"f", 30}}));
  // Throws away the events of the offer itself, so that those read later come from the blob.
  r.rig.take_events();
  // Takes the events since the last call and returns the byte counts of the progress ones.
  auto progress = [&] {
    std::vector<std::uint64_t> done;
    for (const auto& ev : r.rig.take_events())
      if (ev.state == "progress") done.push_back(ev.done);
    return done;
  };
  r.feed->text(blob_header(1, "file", 30, 14, 0));
  r.feed->binary(pattern(10));
  r.handled();
  EXPECT_TRUE(progress().empty());  // not before 250 ms since the offer was accepted
  // The rig's clock moves only by hand, so the limit is tested to the millisecond: the second
  // chunk comes at 249 ms and is silent, the third at 250 ms and reports.
  r.rig.clock->advance(249ms);
  r.feed->binary(pattern(10));
  r.handled();
  EXPECT_TRUE(progress().empty());
  r.rig.clock->advance(1ms);
  r.feed->binary(pattern(10));
  r.handled();
  // One report with the running sum of 10 + 10 + 10 bytes, not the size of the last chunk. No
  // blob_end was sent, so this is progress and not completion.
  EXPECT_EQ(progress(), (std::vector<std::uint64_t>{30}));
  // Progress goes to the application only.
  for (const auto& m : r.rig.control->texts()) EXPECT_NE(m.value("state", ""), "progress");
}

// ---- images ----

platform::ClipboardImage small_image() {
  // 3 x 2 pixels with 4 bytes each make 24 bytes.
  platform::ClipboardImage img{3, 2, {}};
  // Red runs from 0 to 200 and alpha from 255 down to 250, so no two pixels are equal, and swapped
  // pixels or a lost alpha channel would show in the comparison.
  for (int k = 0; k < 6; ++k) img.bytes.insert(img.bytes.end(), {std::uint8_t(k * 40), 7, 200, std::uint8_t(255 - k)});
  return img;
}

TEST(Receiver, ImageGoesOnTheHostClipboardWithItsFingerprintFirst) {
  LogCapture logs;
  Receiving r;
  const auto img = small_image();
  const auto png = clip::encode_png(img).value();
  feed_blob(*r.feed, 1, "image", png);
  r.handled();
  auto on_clipboard = r.rig.platform->clipboard_image();
  ASSERT_TRUE(on_clipboard);
  EXPECT_EQ(on_clipboard->bytes, img.bytes);
  // The fingerprint covers the decoded pixels with their width and height, not the PNG file.
  EXPECT_EQ(r.rig.clip->snapshot_image.get(), clip::image_fingerprint(3, 2, img.bytes));
  EXPECT_EQ(logs.count(tqv_core::log::Level::Info, "schowek: obraz 3x2 od podgladu"), 1u);

  // Not PNG: logged and dropped.
  feed_blob(*r.feed, 2, "image", {1, 2, 3});
  r.handled();
  EXPECT_EQ(logs.count(tqv_core::log::Level::Warn, "schowek: niepoprawny PNG"), 1u);
}

// The decoded picture goes to the clipboard package as it is: each copy of
// a large one (256 MiB for 8192 x 8192) took seconds on a loaded machine,
// and a session's end then waited for the clipboard.
TEST(Receiver, APictureIsHandedToTheClipboardNotCopied) {
  // Tells the two ways of setting a picture apart: by reference, which is counted, and by shared
  // pointer, which is kept. Both pass on to the in-memory clipboard, so it goes on working as
  // usual.
  struct Keeping : platform::MemoryClipboard {
    // Atomic, as the clipboard may be set from another thread than the one that reads the count.
    std::atomic<int> copies{0};
    std::shared_ptr<const platform::ClipboardImage> kept;
    std::expected<void, std::string> set_image(const platform::ClipboardImage& image) override {
      ++copies;
      return MemoryClipboard::set_image(image);
    }
    std::expected<void, std::string> set_image_shared(std::shared_ptr<const platform::ClipboardImage> image) override {
      kept = image;
      return MemoryClipboard::set_image(*image);
    }
  };
  auto board = std::make_shared<Keeping>();
  Receiving r;
  // Must be in place before the picture is fed, or the receiver would use the clipboard that was
  // there.
  r.rig.platform->set_clipboard_provider(board);
  const auto img = small_image();
  feed_blob(*r.feed, 1, "image", clip::encode_png(img).value());
  r.handled();
  EXPECT_EQ(board->copies.load(), 0);
  ASSERT_TRUE(board->kept);
  EXPECT_EQ(*board->kept, img);
  // The package holds the one picture; nothing else of the receiver does.
  EXPECT_EQ(board->kept.use_count(), 1);
}

// A picture above what decoding takes is refused from its header, and said
// so at warning level with its size (not as a broken file).
TEST(Receiver, APictureTooLargeToDecodeIsRefusedWithAWarning) {
  LogCapture logs;
  Receiving r;
  // The first is one column above the largest picture taken, 8192 x 8192; the second is also over
  // the longest side allowed, 16384. Both lead to the same warning.
  for (auto [w, h] : {std::pair{8193u, 8192u}, std::pair{20000u, 20000u}}) {
    feed_blob(*r.feed, 1, "image", png_announcing(w, h));
    r.handled();
    const std::string line = "schowek: obraz " + std::to_string(w) + "x" + std::to_string(h) + " od podgladu ponad limit - pomijam";
    EXPECT_EQ(logs.count(tqv_core::log::Level::Warn, line), 1u) << line;
  }
  EXPECT_FALSE(r.rig.platform->clipboard_image());
  // The refusal must not be reported as a broken file as well.
  EXPECT_EQ(logs.count("schowek: niepoprawny PNG"), 0u);
}

// A picture waits its turn on the process's one lane for pictures, from its
// decoding until it is on the clipboard.
TEST(Receiver, APictureWaitsForTheDecodeBeforeIt) {
  Receiving r;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> busy{false};
  // Occupies the process's lane until the promise is set. Should the test return early, destroying
  // the promise makes the future ready with an error, and wait() still returns, so the lane is not
  // blocked for good.
  auto before = async::spawn(r.rig.rt.executor(), clip::png_lane().run([&busy, released] {
    busy = true;
    released.wait();
  }), "the decode before");
  // An ASSERT in a lambda leaves only the lambda, so the calls are wrapped in
  // ASSERT_NO_FATAL_FAILURE to stop the test itself.
  auto wait_for = [](auto&& done, const char* what) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!done()) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << what;
      std::this_thread::sleep_for(1ms);
    }
  };
  // The lane's turn taken before the picture comes.
  ASSERT_NO_FATAL_FAILURE(wait_for([&] { return busy.load(); }, "the decode before never started"));
  const auto img = small_image();
  feed_blob(*r.feed, 1, "image", clip::encode_png(img).value());
  // pending() counts the running job too: the one before and the picture make 2. The lane is
  // shared by the whole process, so this holds only while no other picture is on it.
  ASSERT_NO_FATAL_FAILURE(wait_for([] { return clip::png_lane().pending() == 2; }, "the picture never queued"));
  EXPECT_FALSE(r.rig.platform->clipboard_image());
  release.set_value();
  ASSERT_TRUE(before.wait_for(10s));
  r.handled();
  auto on_clipboard = r.rig.platform->clipboard_image();
  ASSERT_TRUE(on_clipboard);
  EXPECT_EQ(on_clipboard->bytes, img.bytes);
}

// Built without the Receiving fixture, since that one starts its receiver with every permission.
TEST(Receiver, ImagesOnlyWithTheClipboardPermissionAndUpTo20MiB) {
  CacheFolder cache;
  ClipRig rig;
  rig.perm->set(perm_all());
  auto is_image = [&](std::uint64_t size) {
    return std::holds_alternative<clip::ImageTarget>(clip::open_blob_target(*rig.clip, "image", size, {}, {}));
  };
  // 20 x 1024 x 1024 = 20971520 bytes; the limit is inclusive.
  EXPECT_TRUE(is_image(20971520));
  EXPECT_FALSE(is_image(20971521));
  EXPECT_FALSE(std::holds_alternative<clip::ImageTarget>(clip::open_blob_target(*rig.clip, "file", 10, {}, {})));
  auto p = perm_all();
  p.clipboard = false;
  rig.perm->set(p);
  // Ten bytes are far below the limit, so it is the missing permission that decides.
  EXPECT_FALSE(is_image(10));

  // Through the receiver: the clipboard stays as it was.
  auto feed = std::make_shared<FeedChannel>();
  auto task = async::spawn(rig.rt.executor(), clip::receive_clip_blobs(rig.clip, feed), "receiver");
  feed_blob(*feed, 1, "image", clip::encode_png(small_image()).value());
  ASSERT_TRUE(feed->wait_handled());
  feed->end();
  // The receiver uses the rig, so it has to be finished before the rig is destroyed.
  ASSERT_TRUE(task.wait_for(10s));
  EXPECT_FALSE(rig.platform->clipboard_image());
  EXPECT_FALSE(rig.clip->snapshot_image.get());
}

}  // namespace
