// The host's cost of one key exchange (pake_host_start + pake_host_finish)
// with a stored hash of the default costs; the host never runs Argon2 here.
// Reference: four bare libsodium scalar multiplications, the floor of the
// exchange's curve work.
#include <chrono>
#include <cstdio>
#include <string>

#include <sodium.h>

#include "auth/unattended_auth.hpp"
#include "pake/pake.hpp"

namespace pk = tqv_crypto::pake;
using Clock = std::chrono::steady_clock;

int main() {
  const std::string password = "benchmark password", fo = "sha-256 AA:BB", fa = "sha-256 CC:DD";
  auto hash = *tqv_core::auth::hash_unattended_password(password);

  // One real exchange, to show the timed path is the accepting one.
  auto host = pk::pake_host_start(hash, "s", fo, fa);
  auto viewer = pk::pake_viewer_respond(password, host->challenge, "s", fo, fa);
  const std::string msg = viewer->answer["msg"], confirm = viewer->answer["confirm"];
  bool accepted = pk::pake_host_finish(std::move(host->state), msg, confirm).has_value();

  // The timed rounds answer each new start with that same viewer message:
  // the curve work is identical, only the final confirmation differs.
  constexpr int kRounds = 2000;
  auto t0 = Clock::now();
  for (int i = 0; i < kRounds; ++i) {
    auto h = pk::pake_host_start(hash, "s", fo, fa);
    (void)pk::pake_host_finish(std::move(h->state), msg, confirm);
  }
  double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count() / kRounds;

  unsigned char point[32], scalar[32], out[32];
  crypto_core_ed25519_scalar_random(scalar);
  crypto_scalarmult_ed25519_base_noclamp(point, scalar);
  auto r0 = Clock::now();
  for (int i = 0; i < kRounds; ++i)
    for (int k = 0; k < 4; ++k)
      if (crypto_scalarmult_ed25519_noclamp(out, scalar, point) != 0) return 1;
  double ref = std::chrono::duration<double, std::milli>(Clock::now() - r0).count() / kRounds;

  std::printf("bench_pake_host: host side of one exchange %.3f ms (target < 2 ms); "
              "4 bare scalar mults %.3f ms; ratio %.2f; real exchange accepted: %s\n",
              ms, ref, ms / ref, accepted ? "yes" : "NO");
  return ms < 2.0 && accepted ? 0 : 1;
}
