/*
 * Runs small shell scripts through run_hidden and checks when their standard output comes back and
 * when the result is nullopt.
 */
#include "diag/run_hidden.hpp"

#include <chrono>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
using tqv_core::diag::run_hidden;
using Clock = std::chrono::steady_clock;

TEST(RunHidden, OutputOnlyFromACleanEnd) {
  struct Case {
    const char* script;
    std::optional<std::string> want;
  };
  // The 1 MiB sent to stderr must neither stall the script nor join the result. 4194305 is 4 MiB
  // plus one byte: too much output gives nullopt, not a shortened text.
  const Case cases[] = {
      {"printf 'z\\303\\263\\305\\202w'", "z\xc3\xb3\xc5\x82w"},
      {"printf ''", ""},
      {"echo printed; exit 1", std::nullopt},
      {"printf 'a\\377b'", std::nullopt},           // not UTF-8
      {"printf '\\355\\240\\200'", std::nullopt},   // a surrogate
      {"head -c 1048576 /dev/zero >&2; printf ok", "ok"},
      {"head -c 4194305 /dev/zero | tr '\\0' a", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(run_hidden("/bin/sh", {"-c", c.script}), c.want) << c.script;
  }
}

TEST(RunHidden, NoneAtTheLimitAndForAMissingProgram) {
  auto start = Clock::now();
  EXPECT_EQ(run_hidden("/bin/sh", {"-c", "echo early; sleep 30"}, 250ms), std::nullopt);
  auto took = Clock::now() - start;
  EXPECT_GE(took, 250ms);
  // Far below the script's 30 s sleep, so the call must return without waiting it out.
  EXPECT_LT(took, 1250ms);

  start = Clock::now();
  EXPECT_EQ(run_hidden("/nonexistent/lsblk", {}), std::nullopt);
  EXPECT_LT(Clock::now() - start, 500ms);
}

}  // namespace
