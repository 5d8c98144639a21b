// One-at-a-time claims on a kind of job. A JobFlag says whether a job of its
// kind runs; a JobClaim on it keeps it set for as long as any share of the
// claim lives, so whatever must not outlast the job holds a share.
#pragma once

#include <memory>
#include <mutex>

namespace farlin_remote_lib::updater {

class JobFlag {
 public:
  bool held() const;

 private:
  friend class JobClaim;
  mutable std::mutex mutex_;
  bool held_ = false;
};

class JobClaim {
 public:
  // None while another claim on the flag lives.
  static std::shared_ptr<JobClaim> try_claim(JobFlag& flag);
  ~JobClaim();
  JobClaim(const JobClaim&) = delete;
  JobClaim& operator=(const JobClaim&) = delete;

 private:
  explicit JobClaim(JobFlag& flag) : flag_(flag) {}
  JobFlag& flag_;
};

}  // namespace farlin_remote_lib::updater
