/*
 * Turns a clock time into the whole unsigned seconds that records store.
 */
#include "state/unix_time.hpp"

namespace tqv_core::state {

uint64_t unix_seconds(std::chrono::system_clock::time_point at) {
  const auto s = std::chrono::floor<std::chrono::seconds>(at.time_since_epoch()).count();
  // Half a second before 1970 floors to -1, which the cast alone would make a huge number.
  return s < 0 ? 0 : static_cast<uint64_t>(s);
}

uint64_t unix_now() { return unix_seconds(std::chrono::system_clock::now()); }

}  // namespace tqv_core::state
