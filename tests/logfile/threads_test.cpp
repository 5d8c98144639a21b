// Many threads logging through the facade into the file sink at once: every
// line stays whole, none is lost, and rotation happens under the same lock.
#include <gtest/gtest.h>

#include <cstdlib>
#include <set>
#include <thread>
#include <vector>

#include "log/log.hpp"
#include "logfile/line_check.hpp"
#include "logfile/log_init.hpp"
#include "support/temp_dir.hpp"

namespace {

TEST(LogFileThreads, EightThreadsTenThousandLinesEachStayWhole) {
  constexpr int kThreads = 8;
  constexpr int kLines = 10'000;
  const tqv_test::TempDir dir;
  ::unsetenv("TQV_LOG");
  // Every line is one kind here: no line may be held back for repeating.
  tqv_core::logfile::RepeatLimit::Limits unlimited;
  unlimited.burst = static_cast<std::size_t>(-1);
  ASSERT_TRUE(tqv_core::logfile::log_init(dir.path(), unlimited).has_value());

  // About 8 MB in all, so the file rotates once on the way.
  const std::string padding(30, 'p');
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &padding] {
      for (int i = 0; i < kLines; ++i) TQV_INFO("tqv_core::test", "watek {} linia {} {}", t, i, padding);
    });
  }
  for (auto& th : threads) th.join();

  const std::string text = tqv_test::read_file(dir / "tqv.log.1") + tqv_test::read_file(dir / "tqv.log");
  ASSERT_TRUE(tqv_logfile_test::bad_lines(text).empty());
  std::set<std::pair<int, int>> seen;
  size_t start_lines = 0;
  for (const auto& line : tqv_logfile_test::split_lines(text)) {
    int t = -1, i = -1;
    const auto at = line.find("tqv_core::test: watek ");
    if (at == std::string::npos) {
      ++start_lines;
      continue;
    }
    ASSERT_EQ(std::sscanf(line.c_str() + at, "tqv_core::test: watek %d linia %d", &t, &i), 2) << line;
    ASSERT_TRUE(line.ends_with(padding)) << line;
    EXPECT_TRUE(seen.insert({t, i}).second) << line;
  }
  EXPECT_EQ(start_lines, 1u);
  EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kLines));
}

}  // namespace
