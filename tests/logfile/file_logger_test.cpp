#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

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
