#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include <sys/stat.h>

#include "logfile/file_logger.hpp"
#include "logfile/line_check.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using tqv_core::log::Level;
using tqv_core::log::LevelFilter;
using tqv_core::log::Record;
using tqv_core::logfile::FileLogger;
using tqv_logfile_test::bad_lines;
using tqv_logfile_test::split_lines;

void make_file_of_size(const fs::path& path, uint64_t size) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  const std::string chunk(64 * 1024, 'x');
  while (size > 0) {
    const auto n = std::min<uint64_t>(size, chunk.size());
    out.write(chunk.data(), static_cast<std::streamsize>(n));
    size -= n;
  }
}

TEST(FileLogger, EveryWrittenLineMatchesTheFormat) {
  const tqv_test::TempDir dir;
  auto sink = FileLogger::open(LevelFilter::Debug, dir / "tqv.log");
  sink->log(Record{Level::Error, "tqv_core::a", "jeden"});
  sink->log(Record{Level::Warn, "tqv_core::b", "dwa: {} nie jest formatem"});
  sink->log(Record{Level::Info, "tqv_core::c", "trzy\nINFO  fake: line\r\n"});
  sink->log(Record{Level::Debug, "tqv_core::d", ""});
  sink->log(Record{Level::Trace, "tqv_core::e", "not written at debug"});
  sink->log(Record{Level::Info, "webrtc::gst::webrtcbin", "not written below warn"});
  sink->log(Record{Level::Warn, "ice::gst::nice", "written at warn"});
  sink->flush();

  const auto text = tqv_test::read_file(dir / "tqv.log");
  EXPECT_EQ(bad_lines(text), std::vector<std::string>{});
  const auto lines = split_lines(text);
  ASSERT_EQ(lines.size(), 5u) << text;
  EXPECT_NE(lines[0].find(" ERROR tqv_core::a: jeden"), std::string::npos);
  EXPECT_NE(lines[1].find(" WARN  tqv_core::b: dwa: {} nie jest formatem"), std::string::npos);
  EXPECT_NE(lines[2].find(" INFO  tqv_core::c: trzy\\nINFO  fake: line\\r\\n"), std::string::npos);
  EXPECT_NE(lines[3].find(" DEBUG tqv_core::d: "), std::string::npos);
  EXPECT_NE(lines[4].find(" WARN  ice::gst::nice: written at warn"), std::string::npos);
}

// The log names peers and addresses: the file is this user's alone, also
// under a umask that would leave it open, and also once it has rotated.
TEST(FileLogger, FileIsOwnerOnlyWhateverTheUmask) {
  const tqv_test::TempDir dir;
  const mode_t old = ::umask(0);
  auto sink = FileLogger::open(LevelFilter::Debug, dir / "tqv.log");
  sink->log(Record{Level::Error, "tqv_core::a", "jeden"});
  sink->flush();
  make_file_of_size(dir / "tqv.log", 5 * 1024 * 1024 + 1);
  sink->log(Record{Level::Error, "tqv_core::a", "dwa"});
  sink->flush();
  ::umask(old);
  for (const char* name : {"tqv.log", "tqv.log.1"}) {
    struct stat st {};
    ASSERT_EQ(::stat((dir / name).c_str(), &st), 0) << name;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
  }
}

TEST(FileLogger, AppendsToAnExistingFile) {
  const tqv_test::TempDir dir;
  tqv_test::write_file(dir / "tqv.log", "1.000 INFO  old: line\n");
  auto sink = FileLogger::open(LevelFilter::Info, dir / "tqv.log");
  sink->log(Record{Level::Info, "t", "new"});
  const auto lines = split_lines(tqv_test::read_file(dir / "tqv.log"));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "1.000 INFO  old: line");
}

TEST(FileLogger, OffWritesNothing) {
  const tqv_test::TempDir dir;
  auto sink = FileLogger::open(LevelFilter::Off, dir / "tqv.log");
  for (auto level : {Level::Error, Level::Warn, Level::Info, Level::Debug, Level::Trace}) {
    EXPECT_FALSE(sink->enabled(level, "tqv_core::x"));
    sink->log(Record{level, "tqv_core::x", "m"});
  }
  EXPECT_EQ(fs::file_size(dir / "tqv.log"), 0u);
}

TEST(FileLogger, RotatesOnlyAboveFiveMebibytes) {
  struct Case {
    uint64_t existing;
    bool rotates;
  };
  const Case cases[] = {{5'242'879, false}, {5'242'880, false}, {5'242'881, true}, {6'000'000, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.existing);
    const tqv_test::TempDir dir;
    const auto log = dir / "tqv.log";
    const auto old = dir / "tqv.log.1";
    make_file_of_size(log, c.existing);
    tqv_test::write_file(old, "older generation\n");
    auto sink = FileLogger::open(LevelFilter::Info, log);
    sink->log(Record{Level::Info, "tqv_core::x", "next"});
    if (c.rotates) {
      // The previous file replaced the older generation; the record that
      // triggered the rotation is the first line of the new file.
      EXPECT_EQ(fs::file_size(old), c.existing);
      const auto text = tqv_test::read_file(log);
      ASSERT_EQ(split_lines(text).size(), 1u);
      EXPECT_EQ(bad_lines(text), std::vector<std::string>{});
      EXPECT_NE(text.find("tqv_core::x: next"), std::string::npos);
    } else {
      EXPECT_EQ(tqv_test::read_file(old), "older generation\n");
      EXPECT_GT(fs::file_size(log), c.existing);
    }
    // Only two generations are ever kept.
    size_t files = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir.path())) ++files;
    EXPECT_EQ(files, 2u);
  }
}

TEST(FileLogger, KeepsRotatingAsTheFileGrows) {
  const tqv_test::TempDir dir;
  auto sink = FileLogger::open(LevelFilter::Info, dir / "tqv.log");
  const std::string big(1024 * 1024, 'y');
  for (int i = 0; i < 13; ++i) sink->log(Record{Level::Info, "t", big});
  // Every file holds at most six lines of 1 MiB: the sixth pushes it past the limit.
  EXPECT_LE(fs::file_size(dir / "tqv.log"), 6u * (big.size() + 40));
  EXPECT_LE(fs::file_size(dir / "tqv.log.1"), 6u * (big.size() + 40));
  EXPECT_GT(fs::file_size(dir / "tqv.log.1"), FileLogger::kRotateAbove);
}

TEST(FileLogger, ReopensWhenTheFileCouldNotBeOpened) {
  const tqv_test::TempDir dir;
  const auto log = dir / "later" / "tqv.log";
  auto sink = FileLogger::open(LevelFilter::Info, log);
  sink->log(Record{Level::Info, "t", "lost"});  // the folder is missing: dropped silently
  fs::create_directories(dir / "later");
  sink->log(Record{Level::Info, "t", "kept"});
  const auto lines = split_lines(tqv_test::read_file(log));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("t: kept"), std::string::npos);
}

}  // namespace

namespace {

// A clock the test moves by hand.
struct HandClock {
  std::chrono::steady_clock::time_point now{std::chrono::seconds(1000)};
  tqv_core::logfile::FileLogger::Now fn() {
    return [this] { return now; };
  }
};

std::size_t count_of(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

}  // namespace

// A viewer that repeats one refused request 200,000 times in 40 s: a few of
// its lines and one sum are written, the file does not rotate and what was
// logged before the flood is still there. Another kind of line is not held
// back by the flood, and a kind is written again once its window is over.
TEST(FileLogger, RepeatedLinesAreSummedUpAndKeepTheHistory) {
  const tqv_test::TempDir dir;
  HandClock clock;
  auto sink = FileLogger::open(LevelFilter::Debug, dir / "tqv.log", clock.fn());
  sink->log(Record{Level::Info, "tqv_core::host", "host start: historia sprzed sesji", "host start: {}"});
  constexpr int kFlood = 200'000;
  for (int i = 0; i < kFlood; ++i) {
    clock.now += std::chrono::microseconds(200);
    const std::string msg = "sesja s1: odrzucona oferta pliku " + std::to_string(i);
    sink->log(Record{Level::Warn, "tqv_core::clip", msg, "sesja {}: odrzucona oferta pliku {}"});
    if (i % 5000 == 0) sink->log(Record{Level::Info, "tqv_core::session", "jakosc: auto", "jakosc: {}"});
  }
  clock.now += std::chrono::seconds(30);
  sink->log(Record{Level::Info, "tqv_core::host", "koniec sesji s1", "koniec sesji {}"});
  const std::string text = tqv_test::read_file(dir / "tqv.log");
  EXPECT_FALSE(fs::exists(dir / "tqv.log.1")) << "the flood rotated the log";
  EXPECT_EQ(count_of(text, "historia sprzed sesji"), 1u);
  EXPECT_EQ(count_of(text, "odrzucona oferta pliku"), 11u);  // ten lines and the sum
  EXPECT_EQ(count_of(text, "WARN  tqv_core::clip: sesja s1: odrzucona oferta pliku 199999 … i jeszcze 199990 takich w 40 s"), 1u)
      << text;
  EXPECT_EQ(count_of(text, "jakosc: auto"), 11u);
  EXPECT_EQ(count_of(text, "jakosc: auto … i jeszcze 30 takich w 39 s"), 1u) << text;
  // The sums come before the line that showed their windows were over.
  EXPECT_LT(text.find("i jeszcze 199990"), text.find("koniec sesji s1"));
  EXPECT_LT(text.size(), 8192u);
  EXPECT_TRUE(bad_lines(text).empty());

  clock.now += std::chrono::seconds(61);
  sink->log(Record{Level::Warn, "tqv_core::clip", "sesja s2: odrzucona oferta pliku 0", "sesja {}: odrzucona oferta pliku {}"});
  // Lines made without a template (other libraries' output) are never held back.
  for (int i = 0; i < 50; ++i) sink->log(Record{Level::Warn, "webrtc::gst::x", "bez wzoru"});
  // A run still held back at the end is summed up as the sink closes.
  for (int i = 0; i < 15; ++i) sink->log(Record{Level::Info, "tqv_core::input", "cad", "cad"});
  sink.reset();
  const std::string after = tqv_test::read_file(dir / "tqv.log");
  EXPECT_EQ(count_of(after, "sesja s2: odrzucona oferta pliku 0"), 1u);
  EXPECT_EQ(count_of(after, "bez wzoru"), 50u);
  EXPECT_EQ(count_of(after, "tqv_core::input: cad\n"), 10u);  // its ten, then the sum
  EXPECT_EQ(count_of(after, "cad … i jeszcze 5 takich w "), 1u) << after;
}
