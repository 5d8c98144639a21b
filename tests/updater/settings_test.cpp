// The time a package download may take follows its size: a large package on
// a slow link still finishes, a small one keeps the floor.
#include <gtest/gtest.h>

#include "updater/settings.hpp"

namespace {

namespace upd = farlin_remote_lib::updater;
using namespace std::chrono_literals;

TEST(PackageTimeLimit, TheSizeAt16KiBPerSecondAtLeastTheFloor) {
  const upd::TransferLimits limits;  // 16 KiB/s
  struct Row {
    const char* name;
    std::optional<std::uint64_t> size;
    std::chrono::milliseconds floor, expected;
  };
  const std::vector<Row> rows = {
      {"no size announced: the floor", std::nullopt, 300s, 300s},
      {"small: the floor", 1 << 20, 300s, 300s},
      {"exactly the floor's worth", 300ull * 16 * 1024, 300s, 300s},
      {"one byte more: rounded up", 300ull * 16 * 1024 + 1, 300s, 300'001ms},
      {"100 MiB: 6400 s", 100ull << 20, 300s, 6400s},
      {"512 MiB, the largest package: 32768 s", 512ull << 20, 300s, 32768s},
      {"a test's short floor", 16 * 1024, 2s, 2s},
      {"empty", 0, 300s, 300s},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(upd::package_time_limit(limits, row.size, row.floor), row.expected);
  }
  // A size no manifest may announce does not wrap into a short limit.
  EXPECT_GE(upd::package_time_limit(limits, UINT64_MAX, 300s), 300s);
}

}  // namespace
