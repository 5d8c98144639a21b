// The product's hook module, linked instead of the real one.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <atomic>
#include <cstring>

#include "hooks/demo_hooks.hpp"
#include "hooks/test_hooks.hpp"
#include "support/scoped_env.hpp"

namespace {

std::atomic<int> g_hook_reads{0};

}  // namespace

// Counts every read of a TQV_ variable in this process (gtest's own reads
// pass through untouched).
extern "C" char* getenv(const char* name) {
  using Fn = char* (*)(const char*);
  static Fn real = reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, "getenv"));
  if (std::strncmp(name, "TQV_", 4) == 0) ++g_hook_reads;
  return real(name);
}

namespace {

TEST(TestHooks, ProductModuleHasEveryHookOffAndReadsNoVariable) {
  tqv_test::ScopedEnv env;
  env.set("TQV_DATA_DIR", "/tmp/x");
  env.set("TQV_DEMO_CONNECT", "123456789:pw");
  env.set("TQV_DEMO_CONNECT_TIMES", "3");
  env.set("TQV_DEMO_REOPEN_AFTER", "10");
  env.set("TQV_DEMO_ACCEPT_ALL", "1");
  env.set("TQV_DEMO_END_AFTER", "0");
  ASSERT_NE(std::getenv("TQV_DEMO_END_AFTER"), nullptr);
  ASSERT_GT(g_hook_reads.load(), 0);  // the counter sees reads
  g_hook_reads = 0;

  EXPECT_FALSE(farlin_remote_lib::hooks::built_in());
  EXPECT_EQ(farlin_remote_lib::hooks::demo_connect(), std::nullopt);
  EXPECT_EQ(farlin_remote_lib::hooks::demo_connect_times(), 1u);
  EXPECT_EQ(farlin_remote_lib::hooks::demo_reopen_after(), std::nullopt);
  EXPECT_FALSE(farlin_remote_lib::hooks::demo_accept_all());
  EXPECT_EQ(farlin_remote_lib::hooks::demo_end_after(), std::nullopt);
  farlin_remote_lib::OnceFlag flag;
  EXPECT_EQ(farlin_remote_lib::claim_demo_end(flag), std::nullopt);
  EXPECT_EQ(g_hook_reads.load(), 0);
}

}  // namespace
