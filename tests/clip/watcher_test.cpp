#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>

#include "clip/png.hpp"
#include "clip/watcher.hpp"
#include "clip_rig.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tqv_test;
using tqv_core::log::Level;
using platform::ClipboardImage;

// A clipboard that can hold files, text and an image at once (a real one can
// offer several formats) and counts the reads of each.
class RichClipboard : public platform::ClipboardProvider {
 public:
  std::optional<std::string> text;
  std::optional<ClipboardImage> image;
  // A picture the package keeps decoded and hands out shared.
  std::shared_ptr<const ClipboardImage> kept;
  std::vector<fs::path> files;
  // image_reads: copies handed out; shared_reads: the kept picture.
  std::atomic<int> file_reads{0}, text_reads{0}, image_reads{0}, shared_reads{0};
  // Another program took the clipboard (copied something, maybe the same).
  std::atomic<std::uint64_t> takes{0};
  // Looks for which the count cannot be told (the package's GUI thread did
  // not answer in time).
  std::atomic<int> untold{0};
  std::optional<std::uint64_t> foreign_takes() override {
    if (untold.load() > 0) {
      --untold;
      return std::nullopt;
    }
    return takes.load();
  }

  std::expected<std::string, std::string> get_text() override {
    ++text_reads;
    if (!text) return std::unexpected(std::string("none"));
    return *text;
  }
  std::expected<void, std::string> set_text(const std::string& t) override {
    text = t;
    return {};
  }
  std::expected<ClipboardImage, std::string> get_image() override {
    ++image_reads;
    if (!image) return std::unexpected(std::string("none"));
    return *image;
  }
  std::expected<void, std::string> set_image(const ClipboardImage& i) override {
    image = i;
    return {};
  }
  std::expected<std::shared_ptr<const ClipboardImage>, std::string> get_image_shared() override {
    if (!kept) return ClipboardProvider::get_image_shared();
    ++shared_reads;
    return kept;
  }
  std::expected<std::vector<fs::path>, std::string> get_files() override {
    ++file_reads;
    if (files.empty()) return std::unexpected(std::string("none"));
    return files;
  }
  std::expected<void, std::string> set_files(const std::vector<fs::path>& f) override {
    files = f;
    return {};
  }
};

ClipboardImage image_of(std::uint32_t w, std::uint32_t h, std::uint8_t seed) {
  ClipboardImage img{w, h, std::vector<std::uint8_t>(std::size_t{4} * w * h)};
  for (std::size_t i = 0; i < img.bytes.size(); ++i) img.bytes[i] = static_cast<std::uint8_t>(i * 13 + seed);
  return img;
}

struct WatchRig : ClipRig {
  std::shared_ptr<RichClipboard> board = std::make_shared<RichClipboard>();
  std::shared_ptr<clip::TextCell> last_text = std::make_shared<clip::TextCell>();
  async::WatchSender<bool> end = async::make_watch(false).first;
  clip::ImageEncoder encode = clip::encode_png;
  async::JoinHandle<void> task;
  async::Clock::time_point next;
  tqv_test::TempDir tmp;

  explicit WatchRig(records::Perm p = perm_all()) {
    platform->set_clipboard_provider(board);
    perm->set(p);
  }
  ~WatchRig() {
    if (task.finished()) return;
    end.send(true);
    EXPECT_TRUE(task.wait_for(std::chrono::seconds(10)));
  }

  // What the session does on authorisation, then the first cycle (at once).
  void start() {
    last_text->set(platform->clipboard_text());
    run(*this, clip->snapshot_clipboard());
    clip::WatchShared shared{clip, last_text, end.subscribe(), encode};
    next = clock->now() + clip::kWatchPeriod;
    task = async::spawn(rt.executor(), clip::watch_host_clipboard(control, shared), "watcher");
    ASSERT_TRUE(clock->wait_for_deadline(next));
  }
  // One more cycle.
  void tick() {
    clock->advance(clip::kWatchPeriod);
    next += clip::kWatchPeriod;
    ASSERT_TRUE(clock->wait_for_deadline(next));
  }
  fs::path file(const std::string& name, std::size_t size) {
    const fs::path p = tmp / name;
    fs::create_directories(p.parent_path());
    tqv_test::write_file(p, std::string(size, 'x'));
    return p;
  }
};

TEST(Watcher, WhatIsOnTheClipboardAtTheStartIsNotSent) {
  for (int kind = 0; kind < 3; ++kind) {
    SCOPED_TRACE(kind);
    WatchRig rig;
    if (kind == 0) rig.board->text = "before";
    if (kind == 1) rig.board->files = {rig.file("a.txt", 3)};
    if (kind == 2) rig.board->image = image_of(4, 4, 1);
    rig.start();
    rig.tick();
    EXPECT_EQ(rig.control->sends(), 0u);
    EXPECT_EQ(rig.bin->sends(), 0u);
    EXPECT_EQ(rig.clip->next_id.load(), 1u);
  }
}

TEST(Watcher, TextGoesOutOnceAndTheViewersOwnTextNeverComesBack) {
  WatchRig rig;
  rig.start();
  rig.board->text = "zażółć";
  rig.tick();
  EXPECT_EQ(rig.control->texts(), (std::vector<nlohmann::json>{{{"t", "clip"}, {"text", "zażółć"}}}));
  rig.tick();
  EXPECT_EQ(rig.control->sends(), 1u);

  // The viewer's "clip": the session stores the text first, then sets the clipboard.
  rig.last_text->set("from viewer");
  rig.platform->set_clipboard_text("from viewer");
  rig.tick();
  EXPECT_EQ(rig.control->sends(), 1u);

  // An image in between does not make the same text new again...
  rig.board->text.reset();
  rig.board->image = image_of(2, 2, 9);
  rig.tick();
  EXPECT_EQ(rig.bin->texts_of("blob").size(), 1u);
  rig.board->image.reset();
  rig.board->text = "from viewer";
  rig.tick();
  EXPECT_EQ(rig.control->sends(), 1u);
  // ...nor a text the same image.
  rig.board->text.reset();
  rig.board->image = image_of(2, 2, 9);
  rig.tick();
  EXPECT_EQ(rig.bin->texts_of("blob").size(), 1u);
}

TEST(Watcher, TextAndImageNeedTheClipboardPermission) {
  records::Perm p = perm_all();
  p.clipboard = false;
  WatchRig rig(p);
  rig.start();
  rig.board->text = "secret";
  rig.tick();
  rig.board->text.reset();
  rig.board->image = image_of(2, 2, 3);
  rig.tick();
  EXPECT_EQ(rig.control->sends(), 0u);
  EXPECT_EQ(rig.bin->sends(), 0u);
  EXPECT_EQ(rig.board->text_reads.load(), 1);  // at the start only: the cycles do not even read it
  EXPECT_EQ(rig.board->image_reads.load(), 1);
}

TEST(Watcher, ImageGoesOutAsOnePngBlob) {
  WatchRig rig;
  rig.start();
  const auto img = image_of(37, 21, 5);
  rig.board->image = img;
  rig.tick();
  const auto frames = rig.bin->frames();
  ASSERT_GE(frames.size(), 3u);
  auto header = nlohmann::json::parse(frames.front().text);
  EXPECT_EQ(header["kind"], "image");
  EXPECT_EQ(header["id"], 1);
  EXPECT_FALSE(header.contains("offer"));
  std::vector<std::uint8_t> png;
  for (const auto& f : frames)
    if (f.binary) png.insert(png.end(), f.data.begin(), f.data.end());
  EXPECT_EQ(header["size"], png.size());
  EXPECT_EQ(nlohmann::json::parse(frames.back().text)["sha256"], records::sha256_hex(png));
  auto decoded = clip::decode_png(png);
  ASSERT_TRUE(decoded) << decoded.error();
  EXPECT_EQ(*decoded, img);
}

// A picture that stays on the clipboard is looked at every second; a copy at
// each look (256 MiB for 8192 x 8192) cost seconds on a loaded machine, and
// the session's end waits for the look in progress.
TEST(Watcher, APictureThatStaysIsLookedAtWithoutACopy) {
  WatchRig rig;
  rig.start();
  const auto img = image_of(512, 256, 9);
  const int copies = rig.board->image_reads.load();  // the looks at the start, at an empty clipboard
  rig.board->kept = std::make_shared<const ClipboardImage>(img);
  for (int k = 0; k < 4; ++k) rig.tick();
  EXPECT_EQ(rig.board->image_reads.load(), copies);
  EXPECT_EQ(rig.board->shared_reads.load(), 4);
  std::vector<std::uint8_t> png;
  int headers = 0;
  for (const auto& f : rig.bin->frames()) {
    if (f.binary) png.insert(png.end(), f.data.begin(), f.data.end());
    else if (nlohmann::json::parse(f.text).contains("kind")) ++headers;
  }
  EXPECT_EQ(headers, 1);
  auto decoded = clip::decode_png(png);
  ASSERT_TRUE(decoded) << decoded.error();
  EXPECT_EQ(*decoded, img);
}

TEST(Watcher, PngSizeLimit) {
  for (std::size_t size : {clip::kMaxImagePng, clip::kMaxImagePng + 1}) {
    SCOPED_TRACE(size);
    WatchRig rig;
    LogCapture logs;
    rig.encode = [size](const ClipboardImage&) { return std::vector<std::uint8_t>(size, 0x89); };
    rig.start();
    rig.board->image = image_of(2, 2, 1);
    rig.tick();
    rig.tick();  // not retried either way
    const bool sent = size == clip::kMaxImagePng;
    EXPECT_EQ(rig.bin->texts_of("blob").size(), sent ? 1u : 0u);
    EXPECT_EQ(logs.count(Level::Info, "schowek: obraz " + std::to_string(size) + " B ponad limit - pomijam"),
              sent ? 0u : 1u);
  }
}

TEST(Watcher, FailedImageStepsAreNotRetried) {
  WatchRig rig;
  int encodes = 0;
  rig.encode = [&encodes](const ClipboardImage&) -> std::expected<std::vector<std::uint8_t>, std::string> {
    ++encodes;
    return std::unexpected(std::string("bad"));
  };
  rig.start();
  rig.board->image = image_of(2, 2, 1);
  rig.tick();
  rig.tick();
  EXPECT_EQ(encodes, 1);
  EXPECT_EQ(rig.bin->sends(), 0u);

  // No clip-bin channel: logged at debug, not retried.
  WatchRig other;
  LogCapture more;
  other.clip = clip::ClipSession::create("s-2", other.platform, other.perm, {}, other.clip->runtime);
  other.clip->set_control(other.control);
  other.start();
  other.board->image = image_of(3, 3, 1);
  other.tick();
  other.tick();
  EXPECT_EQ(more.count(Level::Debug, "schowek: wysylanie obrazu: brak kanalu clip-bin"), 1u);
}

TEST(Watcher, FilesBecomeAnOfferAndTextAndImageWaitMeanwhile) {
  WatchRig rig;
  LogCapture logs;
  rig.start();
  const fs::path folder = rig.tmp / "docs";
  rig.file("docs/a.txt", 10);
  rig.board->files = {folder};
  rig.board->text = "ignored while files are there";
  rig.board->image = image_of(2, 2, 2);
  const int text_reads = rig.board->text_reads.load();
  rig.tick();

  const auto offers = rig.control->texts();
  ASSERT_EQ(offers.size(), 1u);
  EXPECT_EQ(rig.control->frames()[0].text,
            R"({"t":"files_offer","id":1,"files":[{"i":0,"path":"docs","size":0,"dir":true},)"
            R"({"i":1,"path":"docs/a.txt","size":10,"dir":false}],"total":10})");
  EXPECT_EQ(rig.board->text_reads.load(), text_reads);
  EXPECT_EQ(rig.bin->sends(), 0u);
  EXPECT_EQ(logs.count(Level::Info, "schowek: oferta 1 - 2 pozycji, 10 B"), 1u);

  // Event and record list only the file.
  const auto events = rig.take_events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0], (host::TransferEvent{"s-1", 1, "from_host", "files", {{"docs/a.txt", 10}}, 0, 10, "offered"}));
  const auto records = rig.clip->take_events();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].data.dump(),
            R"({"dir":"from_host","done":0,"files":[["docs/a.txt",10]],"id":1,"state":"offered","total":10})");
  {
    std::lock_guard lock(rig.clip->host_offers_mutex);
    const auto& offer = rig.clip->host_offers.at(1);
    EXPECT_FALSE(offer.needs_approval);
    EXPECT_FALSE(offer.cancel->load());
    EXPECT_EQ(offer.paths, (std::vector<std::optional<fs::path>>{std::nullopt, folder / "a.txt"}));
  }

  // Unchanged: nothing new, and still neither text nor image.
  rig.tick();
  EXPECT_EQ(rig.control->sends(), 1u);
  EXPECT_EQ(rig.board->text_reads.load(), text_reads);
}

TEST(Watcher, WithoutFilesFromHostTheOfferCarriesNoNames) {
  records::Perm p = perm_all();
  p.files_from_host = false;
  WatchRig rig(p);
  LogCapture logs;
  rig.start();
  rig.board->files = {rig.file("secret-name.txt", 7)};
  rig.tick();
  EXPECT_EQ(rig.control->frames().at(0).text, R"({"t":"files_offer","id":1,"files":[],"total":0,"needs_approval":true})");
  EXPECT_EQ(rig.take_events().at(0),
            (host::TransferEvent{"s-1", 1, "from_host", "files", {{"secret-name.txt", 7}}, 0, 7, "available"}));
  EXPECT_EQ(rig.clip->take_events().at(0).data["files"], nlohmann::json::parse(R"([["secret-name.txt",7]])"));
  EXPECT_EQ(logs.count(Level::Info, "schowek: oferta 1 - 1 pozycji, 7 B (bez nazw, za zgoda hosta)"), 1u);
}

TEST(Watcher, FileListChangesWithoutAnyTransferPermission) {
  records::Perm p;
  p.input = true;
  WatchRig rig(p);
  rig.start();
  rig.board->files = {rig.file("a", 1)};
  rig.tick();
  EXPECT_EQ(rig.control->sends(), 0u);
  rig.perm->set(perm_all());  // granted later: the same list is no change
  rig.tick();
  EXPECT_EQ(rig.control->sends(), 0u);
  rig.board->files.push_back(rig.file("b", 1));
  rig.tick();
  ASSERT_EQ(rig.control->texts_of("files_offer").size(), 1u);
  EXPECT_EQ(rig.control->texts_of("files_offer")[0]["id"], 1);
}

TEST(Watcher, TheSameFilesAfterATextAreOfferedAgain) {
  WatchRig rig;
  rig.start();
  const auto a = rig.file("a", 1);
  rig.board->files = {a};
  rig.tick();
  rig.board->files.clear();
  rig.board->text = "between";
  rig.tick();
  rig.board->text.reset();
  rig.board->files = {a};
  rig.tick();
  const auto offers = rig.control->texts_of("files_offer");
  ASSERT_EQ(offers.size(), 2u);
  EXPECT_EQ(offers[0]["id"], 1);
  EXPECT_EQ(offers[1]["id"], 2);
  EXPECT_EQ(rig.control->texts_of("clip").size(), 1u);
}

// The same list copied again by another program is a new copy; the page's
// own offers and unchanged cycles are not.
TEST(Watcher, TheSameFilesCopiedAgainAreOfferedAgain) {
  WatchRig rig;
  const auto a = rig.file("a", 1);
  rig.board->files = {a};
  rig.board->takes = 1;
  rig.start();  // on the clipboard before the session: not offered
  const auto c = rig.file("c", 1);
  struct Step {
    const char* what;
    std::vector<fs::path> files;
    std::uint64_t takes;
    std::size_t offers;
  };
  // The count read after the content covers that content's copy: a new list
  // comes with its count, and a copy right after it is one more.
  for (const Step& step : {Step{"unchanged", {a}, 1, 0}, Step{"copied again", {a}, 2, 1},
                           Step{"unchanged after it", {a}, 2, 1}, Step{"copied twice between two looks", {a}, 4, 2},
                           Step{"another list", {c}, 5, 3}, Step{"copied again in the next look", {c}, 6, 4},
                           Step{"unchanged after it", {c}, 6, 4}, Step{"copied again", {c}, 7, 5},
                           Step{"back to the first list", {a}, 8, 6}, Step{"and at once again", {a}, 9, 7}}) {
    rig.board->files = step.files;
    rig.board->takes = step.takes;
    rig.tick();
    EXPECT_EQ(rig.control->texts_of("files_offer").size(), step.offers) << step.what;
  }
  // What the viewer put on this clipboard is not offered back: the page's
  // own writes are no foreign take.
  const auto b = rig.file("b", 1);
  rig.platform->set_clipboard_files({b});
  rig.clip->snapshot_files.set({b});
  rig.tick();
  EXPECT_EQ(rig.control->texts_of("files_offer").size(), 7u);
}

// A look for which the package cannot tell the count (its GUI thread did not
// answer in time) might count a copy a look late: it offers nothing, and one
// copy is one offer whichever look tells.
TEST(Watcher, ALookWithoutTheCountLeavesTheCopyToTheNextLook) {
  WatchRig rig;
  const auto a = rig.file("a", 1);
  rig.board->files = {a};
  rig.board->takes = 1;
  rig.board->untold = 1;
  rig.start();  // on the clipboard before the session, its count untold: not offered
  const auto c = rig.file("c", 1);
  struct Step {
    const char* what;
    std::vector<fs::path> files;
    std::uint64_t takes;
    int untold;
    std::size_t offers;
  };
  for (const Step& step : {Step{"the start's list, its count told", {a}, 1, 0, 0},
                           Step{"another list, its count untold", {c}, 2, 1, 0}, Step{"the next look", {c}, 2, 0, 1},
                           Step{"unchanged", {c}, 2, 0, 1}, Step{"copied again, its count untold", {c}, 3, 1, 1},
                           Step{"the next look", {c}, 3, 0, 2}, Step{"untold while unchanged", {c}, 3, 1, 2},
                           Step{"unchanged", {c}, 3, 0, 2}}) {
    rig.board->files = step.files;
    rig.board->takes = step.takes;
    rig.board->untold = step.untold;
    rig.tick();
    EXPECT_EQ(rig.control->texts_of("files_offer").size(), step.offers) << step.what;
  }
}

TEST(Watcher, OfferIdsAndBlobIdsShareOneCounter) {
  WatchRig rig;
  rig.start();
  rig.board->image = image_of(2, 2, 7);
  rig.tick();
  rig.board->image.reset();
  rig.board->files = {rig.file("a", 1)};
  rig.tick();
  EXPECT_EQ(rig.bin->texts_of("blob").at(0)["id"], 1);
  EXPECT_EQ(rig.control->texts_of("files_offer").at(0)["id"], 2);
}

TEST(Watcher, WalksThatGiveNothingToSend) {
  WatchRig rig;
  LogCapture logs;
  rig.start();
  fs::create_symlink("/etc/hostname", rig.tmp / "link");
  rig.board->files = {rig.tmp / "link"};
  rig.tick();
  EXPECT_EQ(logs.count(Level::Info, "schowek: 1 pozycji ze schowka hosta, ale nic do wyslania"), 1u);

  rig.board->files = {rig.tmp / "gone", rig.tmp / "link"};
  rig.tick();
  rig.tick();  // the same list is not walked again
  EXPECT_EQ(logs.count(Level::Warn, "schowek: 2 pozycji ze schowka hosta nie do wyslania ("), 1u);
  EXPECT_EQ(rig.control->sends(), 0u);
  EXPECT_EQ(rig.clip->next_id.load(), 1u);  // no id used
}

TEST(Watcher, MissedTicksComeBackToBack) {
  WatchRig rig;
  rig.start();
  const int reads = rig.board->file_reads.load();
  rig.clock->advance(std::chrono::seconds(3));
  rig.next += std::chrono::seconds(3);
  ASSERT_TRUE(rig.clock->wait_for_deadline(rig.next));
  EXPECT_EQ(rig.board->file_reads.load(), reads + 3);
}

TEST(Watcher, TheEndLetsABlobInFlightFinish) {
  WatchRig rig;
  rig.start();
  rig.board->image = image_of(300, 300, 1);  // several chunks of PNG
  rig.bin->hold(true);
  rig.clock->advance(clip::kWatchPeriod);
  ASSERT_TRUE(rig.bin->wait_sends(1));
  rig.end.send(true);
  rig.bin->hold(false);
  ASSERT_TRUE(rig.task.wait_for(std::chrono::seconds(10)));  // no further tick needed
  EXPECT_EQ(rig.bin->texts().back()["t"], "blob_end");
}

TEST(Watcher, TheSessionsEndStopsAWatcherBetweenLooksAtOnce) {
  WatchRig rig;
  rig.start();
  rig.tick();
  rig.end.send(true);
  // No clock step: the watcher is asleep until its next look, a second away.
  EXPECT_TRUE(rig.task.wait_for(std::chrono::seconds(2)));
}

}  // namespace
