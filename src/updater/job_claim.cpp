/*
 * Grants a claim by testing and setting the flag under one lock; the last share's end clears it,
 * so the flag must outlive its claims.
 */
#include "updater/job_claim.hpp"

namespace farlin_remote_lib::updater {

bool JobFlag::held() const {
  std::lock_guard lock(mutex_);
  return held_;
}

std::shared_ptr<JobClaim> JobClaim::try_claim(JobFlag& flag) {
  std::lock_guard lock(flag.mutex_);
  if (flag.held_) return nullptr;
  flag.held_ = true;
  return std::shared_ptr<JobClaim>(new JobClaim(flag));
}

JobClaim::~JobClaim() {
  std::lock_guard lock(flag_.mutex_);
  flag_.held_ = false;
}

}  // namespace farlin_remote_lib::updater
