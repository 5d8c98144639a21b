// The Qt clipboard provider on a private Xvfb with xclip as the other X
// client: text, PNG images and file lists both ways, and a call from a
// worker thread while the GUI thread is busy.
#include <gtest/gtest.h>

#include <QClipboard>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QMimeData>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <thread>

#include "app/qt/qt_clipboard.hpp"
#include "clip/png.hpp"
#include "support/temp_dir.hpp"
#include "support/xvfb.hpp"

// Last: its macros (None, Bool) would spoil the headers above.
#include <X11/Xlib.h>

namespace {

using tqv_core::platform::ClipboardImage;
using tqv_core::platform::ClipboardProvider;

constexpr const char* kXclip = "/usr/bin/xclip";

// Spins the GUI loop until `done` or the limit: the provider owns the
// selection, so xclip's requests need the loop running.
template <typename F>
bool pump_until(F&& done, int ms = 10000) {
  QElapsedTimer t;
  t.start();
  while (!done()) {
    if (t.elapsed() > ms) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  }
  return true;
}

// Runs a shell line on a thread of its own while the loop turns; its output.
std::string shell(const std::string& line) {
  auto run = std::async(std::launch::async, [line] {
    std::string out;
    FILE* p = ::popen(("timeout 10 " + line).c_str(), "r");
    if (!p) return out;
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
    return out;
  });
  EXPECT_TRUE(pump_until([&] { return run.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }, 15000))
      << line;
  return run.get();
}

std::string xclip_out(const std::string& type) {
  return shell(std::string(kXclip) + " -selection clipboard -t " + type + " -o");
}

// xclip takes the selection with this content and serves it from the
// background (until another client takes it or the display goes). Its
// child takes the selection after the parent has gone: this waits until
// it serves the bytes and Qt has handled losing the selection, as a
// running event loop would have by the next user action.
void xclip_in(const std::string& type, const std::string& bytes, const std::filesystem::path& dir) {
  const auto file = dir / "xclip-in";
  std::ofstream(file, std::ios::binary) << bytes;
  // Its streams away from ours: the background xclip keeps them open.
  shell(std::string(kXclip) + " -selection clipboard -t " + type + " -i " + file.string() + " >/dev/null 2>&1");
  EXPECT_TRUE(pump_until([&] { return xclip_out(type) == bytes; })) << type;
  EXPECT_TRUE(pump_until([] { return !QGuiApplication::clipboard()->ownsClipboard(); }));
}

ClipboardImage sample_image() {
  ClipboardImage img{5, 3, std::vector<std::uint8_t>(5 * 3 * 4)};
  for (std::size_t k = 0; k < img.bytes.size(); ++k) img.bytes[k] = static_cast<std::uint8_t>(k * 29 + 1);
  return img;
}

class QtClipboardTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!tqv_test::xvfb_available() || ::access(kXclip, X_OK) != 0) return;
    xvfb_ = new tqv_test::Xvfb(640, 480);
    if (!xvfb_->ok()) return;
    ::setenv("DISPLAY", xvfb_->display().c_str(), 1);
    ::setenv("QT_QPA_PLATFORM", "xcb", 1);
    static int argc = 1;
    static char name[] = "test_qt_clipboard";
    static char* argv[] = {name, nullptr};
    app_ = new QGuiApplication(argc, argv);
  }
  static void TearDownTestSuite() {
    delete app_;
    app_ = nullptr;
    delete xvfb_;
    xvfb_ = nullptr;
  }
  void SetUp() override {
    if (!app_) GTEST_SKIP() << "needs Xvfb and xclip";
    clip_ = farlin_remote_lib::qt::make_qt_clipboard();
  }

  static tqv_test::Xvfb* xvfb_;
  static QGuiApplication* app_;
  std::shared_ptr<ClipboardProvider> clip_;
  tqv_test::TempDir dir_;
};

tqv_test::Xvfb* QtClipboardTest::xvfb_ = nullptr;
QGuiApplication* QtClipboardTest::app_ = nullptr;

TEST_F(QtClipboardTest, TextBothWays) {
  ASSERT_TRUE(clip_->set_text("zażółć gęślą"));
  EXPECT_EQ(xclip_out("UTF8_STRING"), "zażółć gęślą");
  xclip_in("UTF8_STRING", "from xclip ✓", dir_.path());
  auto text = clip_->get_text();
  ASSERT_TRUE(text) << text.error();
  EXPECT_EQ(*text, "from xclip ✓");
  // Text is no image and no file list.
  EXPECT_FALSE(clip_->get_image());
  EXPECT_FALSE(clip_->get_files());
}

TEST_F(QtClipboardTest, PngBothWays) {
  const ClipboardImage img = sample_image();
  ASSERT_TRUE(clip_->set_image(img));
  const std::string png = xclip_out("image/png");
  auto decoded = tqv_core::clip::decode_png({reinterpret_cast<const std::uint8_t*>(png.data()), png.size()});
  ASSERT_TRUE(decoded) << decoded.error();
  EXPECT_EQ(*decoded, img);

  ClipboardImage other = img;
  for (auto& b : other.bytes) b = static_cast<std::uint8_t>(255 - b);
  auto encoded = tqv_core::clip::encode_png(other);
  ASSERT_TRUE(encoded);
  xclip_in("image/png", std::string(encoded->begin(), encoded->end()), dir_.path());
  auto got = clip_->get_image();
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(*got, other);
}

TEST_F(QtClipboardTest, LargePngRefusedBeforeDecoding) {
  // A header announcing 17,000 x 4,000 pixels: refused by the limits.
  ClipboardImage wide{17000, 1, std::vector<std::uint8_t>(17000 * 4, 7)};
  auto encoded = tqv_core::clip::encode_png(wide);
  ASSERT_TRUE(encoded);
  xclip_in("image/png", std::string(encoded->begin(), encoded->end()), dir_.path());
  auto got = clip_->get_image();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().rfind("png: ", 0), 0u) << got.error();
}

// Runs `call` on a worker while the GUI loop turns; the longest single turn
// of the loop meanwhile (ms), and the call's answer.
template <typename F>
auto gui_stall_during(F call) {
  auto run = std::async(std::launch::async, std::move(call));
  double longest = 0;
  QElapsedTimer turn;
  while (run.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    turn.start();
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    longest = std::max(longest, static_cast<double>(turn.nsecsElapsed()) / 1e6);
  }
  return std::pair{longest, run.get()};
}

double ms_of(auto&& f) {
  QElapsedTimer t;
  t.start();
  f();
  return static_cast<double>(t.nsecsElapsed()) / 1e6;
}

// Encoding and decoding run on the caller's thread; the GUI thread only
// hands the PNG bytes to and from the selection. The bound is a quarter of
// the same codec work timed here, on a GUI thread that did it itself.
TEST_F(QtClipboardTest, ImageCodecWorkStaysOffTheGuiThread) {
  auto clip = farlin_remote_lib::qt::make_qt_clipboard(std::chrono::seconds(60));
  // Noise: a slow encode. Flat: a small file that is slow to decode.
  ClipboardImage noisy{1536, 1536, std::vector<std::uint8_t>(std::size_t{1536} * 1536 * 4)};
  std::uint32_t x = 12345;
  for (auto& b : noisy.bytes) b = static_cast<std::uint8_t>((x = x * 1103515245u + 12345u) >> 24);
  ClipboardImage flat{4096, 4096, std::vector<std::uint8_t>(std::size_t{4096} * 4096 * 4, 0x5a)};

  std::expected<std::vector<std::uint8_t>, std::string> encoded;
  const double encode_ms = ms_of([&] { encoded = tqv_core::clip::encode_png(noisy); });
  ASSERT_TRUE(encoded);
  auto [set_stall, set] = gui_stall_during([&] { return clip->set_image(noisy); });
  ASSERT_TRUE(set) << set.error();
  EXPECT_LT(set_stall, encode_ms / 4) << "encoding alone took " << encode_ms << " ms";

  auto flat_png = tqv_core::clip::encode_png(flat);
  ASSERT_TRUE(flat_png);
  const double decode_ms = ms_of([&] { ASSERT_TRUE(tqv_core::clip::decode_png(*flat_png)); });
  // Put there by another part of this program: its bytes cross no X
  // connection, so what the GUI thread spends is the provider's own.
  auto* data = new QMimeData;
  data->setData("image/png", QByteArray(reinterpret_cast<const char*>(flat_png->data()), qsizetype(flat_png->size())));
  QGuiApplication::clipboard()->setMimeData(data, QClipboard::Clipboard);
  auto [get_stall, got] = gui_stall_during([&] { return clip->get_image(); });
  ASSERT_TRUE(got) << got.error();
  EXPECT_TRUE(*got == flat);
  EXPECT_LT(get_stall, decode_ms / 4) << "decoding alone took " << decode_ms << " ms";
}

// An image read again while the clipboard has not changed hands is the one
// read before, answered without the GUI thread (which may be busy); a new
// owner's image is read anew.
TEST_F(QtClipboardTest, UnchangedImageIsAnsweredWithoutTheGuiThread) {
  auto clip = farlin_remote_lib::qt::make_qt_clipboard(std::chrono::milliseconds(300));
  auto from_worker = [&] {
    auto r = std::async(std::launch::async, [&] { return clip->get_image(); });
    EXPECT_TRUE(pump_until([&] { return r.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
    return r.get();
  };
  auto while_gui_busy = [&] { return std::async(std::launch::async, [&] { return clip->get_image_shared(); }).get(); };

  const ClipboardImage own = sample_image();
  ASSERT_TRUE(clip->set_image(own));
  ClipboardImage theirs = own;
  for (auto& b : theirs.bytes) b = static_cast<std::uint8_t>(b ^ 0x55);
  ClipboardImage later = own;
  later.bytes[0] ^= 1;
  struct Step {
    const char* what;
    const ClipboardImage* put_by_xclip;  // null: the provider's own image stays
    const ClipboardImage* expect;
  };
  for (const Step& step : {Step{"own", nullptr, &own}, Step{"another client's", &theirs, &theirs},
                           Step{"the same client's next", &later, &later}}) {
    SCOPED_TRACE(step.what);
    if (step.put_by_xclip) {
      auto png = tqv_core::clip::encode_png(*step.put_by_xclip);
      ASSERT_TRUE(png);
      xclip_in("image/png", std::string(png->begin(), png->end()), dir_.path());
    }
    auto first = from_worker();
    ASSERT_TRUE(first) << first.error();
    EXPECT_TRUE(*first == *step.expect);
    // Looks while it stays hand out the one decoded picture, not copies.
    const ClipboardImage* kept = nullptr;
    for (int k = 0; k < 2; ++k) {
      auto again = while_gui_busy();
      ASSERT_TRUE(again) << again.error();
      EXPECT_TRUE(**again == *step.expect);
      if (kept) EXPECT_EQ(again->get(), kept);
      kept = again->get();
    }
  }
  // Text now: no image, also while the GUI thread is busy.
  xclip_in("UTF8_STRING", "words", dir_.path());
  EXPECT_FALSE(from_worker());
  auto none = while_gui_busy();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "clipboard: no PNG image");
}

TEST_F(QtClipboardTest, FileListsBothWays) {
  const std::vector<std::filesystem::path> paths{dir_.path() / "a b.txt", dir_.path() / "zażółć"};
  ASSERT_TRUE(clip_->set_files(paths));
  const std::string uris = xclip_out("text/uri-list");
  const std::string a = "file://" + (dir_.path() / "a%20b.txt").string();
  EXPECT_NE(uris.find(a), std::string::npos) << uris;
  EXPECT_NE(uris.find("za%C5%BC%C3%B3%C5%82%C4%87"), std::string::npos) << uris;
  const std::string gnome = xclip_out("x-special/gnome-copied-files");
  EXPECT_EQ(gnome.rfind("copy\n" + a + "\n", 0), 0u) << gnome;

  // Read back: local files only.
  xclip_in("text/uri-list", "file://" + (dir_.path() / "x%20y").string() + "\r\nhttp://example.org/z\r\nfile:///tmp/w\r\n",
           dir_.path());
  auto files = clip_->get_files();
  ASSERT_TRUE(files) << files.error();
  EXPECT_EQ(*files, (std::vector<std::filesystem::path>{dir_.path() / "x y", "/tmp/w"}));
}

// Each copy by another program counts, the same list again too; this
// program's own writes do not.
TEST_F(QtClipboardTest, EveryCopyByAnotherProgramCounts) {
  const std::uint64_t start = clip_->foreign_takes().value();
  const std::string list = "file://" + (dir_.path() / "same.txt").string() + "\r\n";
  for (std::uint64_t k = 1; k <= 2; ++k) {
    xclip_in("text/uri-list", list, dir_.path());
    EXPECT_TRUE(pump_until([&] { return clip_->foreign_takes() >= start + k; })) << "copy " << k;
  }
  ASSERT_TRUE(clip_->set_files({dir_.path() / "mine.txt"}));
  ASSERT_TRUE(clip_->set_text("mine"));
  // A later foreign copy shows the count went no further meanwhile.
  xclip_in("UTF8_STRING", "theirs", dir_.path());
  EXPECT_TRUE(pump_until([&] { return clip_->foreign_takes() >= start + 3; }));
  EXPECT_EQ(clip_->foreign_takes(), start + 3);
}

// The CLIPBOARD selection's owner, read on a connection of our own so that
// nothing reaches the provider's toolkit meanwhile.
class OwnerWatch {
 public:
  OwnerWatch() : dpy_(XOpenDisplay(nullptr)) {
    if (dpy_) clipboard_ = XInternAtom(dpy_, "CLIPBOARD", False);
  }
  ~OwnerWatch() {
    if (dpy_) XCloseDisplay(dpy_);
  }
  bool ok() const { return dpy_ != nullptr; }
  Window owner() const { return XGetSelectionOwner(dpy_, clipboard_); }

 private:
  Display* dpy_;
  Atom clipboard_ = None;
};

// xclip takes the selection with a file list while the GUI loop is not
// turning: the toolkit has not handled the change when this returns.
void copy_while_the_loop_stands(const OwnerWatch& watch, const std::string& list, const std::filesystem::path& dir) {
  const Window previous = watch.owner();
  const auto file = dir / "xclip-again";
  std::ofstream(file, std::ios::binary) << list;
  ASSERT_EQ(std::system((std::string(kXclip) + " -selection clipboard -t text/uri-list -i " + file.string() +
                         " >/dev/null 2>&1")
                            .c_str()),
            0);
  // xclip's child takes the selection after its parent has gone.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (watch.owner() == previous || watch.owner() == None) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "xclip never took the selection";
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// Another program copies again while the GUI loop is not turning (the
// provider's own thread asks before the toolkit has had a turn): once its
// content has been read, the count has it, so that a reader that takes the
// count after the content never finds a copy counted a look late.
TEST_F(QtClipboardTest, ACopyIsCountedByTheTimeItsContentIsRead) {
  OwnerWatch watch;
  ASSERT_TRUE(watch.ok());
  const std::string list = "file://" + (dir_.path() / "again.txt").string() + "\r\n";
  xclip_in("text/uri-list", list, dir_.path());
  ASSERT_TRUE(pump_until([&] { return clip_->foreign_takes() > 0; }));
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    const std::uint64_t before = clip_->foreign_takes().value();
    ASSERT_NO_FATAL_FAILURE(copy_while_the_loop_stands(watch, list, dir_.path()));
    auto files = clip_->get_files();
    ASSERT_TRUE(files) << files.error();
    EXPECT_EQ(*files, std::vector<std::filesystem::path>{dir_.path() / "again.txt"});
    EXPECT_EQ(clip_->foreign_takes(), before + 1);
  }
}

// The same, with the GUI thread slow to answer the count once (the host's
// watcher asks from a worker): a count it did not settle may miss the copy
// just read, and the watcher's next look would count that copy again and
// offer the same files twice. Without the GUI thread's answer there is no
// count; with it, the copy is in.
TEST_F(QtClipboardTest, ACountTheGuiThreadDidNotAnswerIsNoCount) {
  auto limited = farlin_remote_lib::qt::make_qt_clipboard(std::chrono::milliseconds(300));
  auto from_worker = [&] {
    auto r = std::async(std::launch::async, [&] { return limited->foreign_takes(); });
    EXPECT_TRUE(pump_until([&] { return r.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
    return r.get();
  };
  OwnerWatch watch;
  ASSERT_TRUE(watch.ok());
  const std::string list = "file://" + (dir_.path() / "slow.txt").string() + "\r\n";
  xclip_in("text/uri-list", list, dir_.path());
  ASSERT_TRUE(pump_until([&] { return from_worker() > 0; }));
  const std::uint64_t before = from_worker().value();
  ASSERT_NO_FATAL_FAILURE(copy_while_the_loop_stands(watch, list, dir_.path()));
  auto files = limited->get_files();
  ASSERT_TRUE(files) << files.error();
  // This thread, the GUI thread, is busy until the worker has its answer.
  std::optional<std::uint64_t> stalled;
  std::thread([&] { stalled = limited->foreign_takes(); }).join();
  EXPECT_EQ(stalled, std::nullopt) << "the copies counted before: " << before;
  EXPECT_EQ(from_worker(), before + 1);
}

TEST_F(QtClipboardTest, WorkerCallsWaitForTheGuiThreadWithinTheLimit) {
  auto limited = farlin_remote_lib::qt::make_qt_clipboard(std::chrono::milliseconds(300));
  ASSERT_TRUE(limited->set_text("free"));
  // The GUI thread turning: the call is carried out there.
  auto free_call = std::async(std::launch::async, [&] { return limited->get_text(); });
  ASSERT_TRUE(pump_until([&] { return free_call.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
  auto text = free_call.get();
  ASSERT_TRUE(text) << text.error();
  EXPECT_EQ(*text, "free");

  // The GUI thread busy (here: asleep) for 2 s: the worker gets its error
  // within the limit.
  std::atomic<long long> took_ms{-1};
  std::string error;
  std::thread worker([&] {
    const auto start = std::chrono::steady_clock::now();
    auto r = limited->set_text("late");
    took_ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    if (!r) error = r.error();
  });
  std::this_thread::sleep_for(std::chrono::seconds(2));
  worker.join();
  EXPECT_GE(took_ms.load(), 250);
  EXPECT_LT(took_ms.load(), 1500);
  EXPECT_EQ(error, "clipboard: the GUI thread did not answer in time");
  // The late job still runs once the loop turns, harmlessly.
  QCoreApplication::processEvents();
  auto after = limited->get_text();
  ASSERT_TRUE(after);
  EXPECT_EQ(*after, "late");
}

// Once the GUI loop has ended (the program quits, and the GUI thread waits
// for the sessions' end) nothing answers on the GUI thread any more: a
// worker's call gets its error at once rather than after the limit.
TEST_F(QtClipboardTest, OnceTheGuiLoopHasEndedWorkerCallsAnswerAtOnce) {
  auto clip = farlin_remote_lib::qt::make_qt_clipboard(std::chrono::seconds(3));
  QMetaObject::invokeMethod(app_, [] { QCoreApplication::quit(); }, Qt::QueuedConnection);
  app_->exec();
  const auto start = std::chrono::steady_clock::now();
  auto text = std::async(std::launch::async, [&] { return clip->get_text(); }).get();
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error(), "clipboard: the GUI thread has stopped");
  EXPECT_LT(took, std::chrono::milliseconds(1000));
}

}  // namespace
