// One-at-a-time claims: per flag, held until the last share goes, one winner
// when many ask at once, and the update job's flag apart from the
// installation's (an installation runs inside a job that holds its own).
#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <thread>
#include <vector>

#include "updater/cycle.hpp"
#include "updater/install_job.hpp"
#include "updater/job_claim.hpp"

namespace upd = farlin_remote_lib::updater;

TEST(JobClaim, OnePerFlagUntilItsLastShareGoes) {
  upd::JobFlag a, b;
  auto first = upd::JobClaim::try_claim(a);
  ASSERT_TRUE(first);
  EXPECT_TRUE(a.held());
  EXPECT_FALSE(b.held());
  EXPECT_FALSE(upd::JobClaim::try_claim(a));
  auto other = upd::JobClaim::try_claim(b);
  EXPECT_TRUE(other);

  auto share = first;
  first.reset();
  EXPECT_TRUE(a.held());
  EXPECT_FALSE(upd::JobClaim::try_claim(a));
  share.reset();
  EXPECT_FALSE(a.held());
  EXPECT_TRUE(b.held());
  EXPECT_TRUE(upd::JobClaim::try_claim(a));
}

TEST(JobClaim, OfManyAtOnceOneWins) {
  upd::JobFlag flag;
  constexpr int kThreads = 8;
  std::latch go(kThreads);
  std::atomic<int> winners{0};
  std::vector<std::shared_ptr<upd::JobClaim>> held(kThreads);
  std::vector<std::jthread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      go.arrive_and_wait();
      held[i] = upd::JobClaim::try_claim(flag);
      if (held[i]) ++winners;
    });
  }
  threads.clear();
  EXPECT_EQ(winners.load(), 1);
  EXPECT_TRUE(flag.held());
}

TEST(JobClaim, TheUpdateJobAndTheInstallationClaimApart) {
  auto job = upd::claim_update_job();
  ASSERT_TRUE(job);
  EXPECT_FALSE(upd::install_running());
  auto installation = upd::claim_installation();
  ASSERT_TRUE(installation);
  EXPECT_TRUE(upd::update_job_running());
  EXPECT_FALSE(upd::claim_installation());
  EXPECT_FALSE(upd::claim_update_job());

  job.reset();
  EXPECT_FALSE(upd::update_job_running());
  EXPECT_TRUE(upd::install_running());
  installation.reset();
  EXPECT_FALSE(upd::install_running());
}
