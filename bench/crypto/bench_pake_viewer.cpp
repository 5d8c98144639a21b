// The viewer's cost of answering a challenge with the default costs
// (m = 19,456 KiB, t = 2, p = 1): essentially one Argon2id run. Reference:
// libargon2's own argon2id_hash_raw with the same parameters.
#include <argon2.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "auth/unattended_auth.hpp"
#include "pake/pake.hpp"

namespace pk = tqv_crypto::pake;
using Clock = std::chrono::steady_clock;

int main() {
  auto hash = *tqv_core::auth::hash_unattended_password("benchmark password");
  // Hashing and the host's start stay outside the timed loop; every round answers this same
  // challenge.
  auto host = pk::pake_host_start(hash, "s", "fo", "fa");
  constexpr int kRounds = 5;

  // The fastest round is kept, since other load can only add time; the start value lies far above
  // any expected round.
  double best = 1e9;
  for (int i = 0; i < kRounds; ++i) {
    auto t0 = Clock::now();
    auto r = pk::pake_viewer_respond("benchmark password", host->challenge, "s", "fo", "fa");
    double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    if (!r) {
      std::printf("bench_pake_viewer: failed: %s\n", r.error().c_str());
      return 1;
    }
    // Reached only on success, so a quick failure can't pass as the best time.
    best = std::min(best, ms);
  }

  const char pw[] = "benchmark password";
  const uint8_t salt[16] = {1};
  uint8_t out[32];
  double ref = 1e9;
  for (int i = 0; i < kRounds; ++i) {
    auto t0 = Clock::now();
    // Arguments run passes, KiB, lanes; sizeof pw - 1 drops the terminating NUL, leaving 18
    // password bytes.
    argon2id_hash_raw(2, 19456, 1, pw, sizeof pw - 1, salt, sizeof salt, out, sizeof out);
    ref = std::min(ref, std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  std::printf("bench_pake_viewer: viewer side %.1f ms (limit 1000 ms), bare argon2id %.1f ms, ratio %.2f\n", best,
              ref, best / ref);
  // Only the viewer's own time decides the exit code; the bare run just gives the printed ratio.
  return best < 1000.0 ? 0 : 1;
}
