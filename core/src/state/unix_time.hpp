// "Now" as the core's records store it.
#pragma once

#include <chrono>
#include <cstdint>

namespace tqv_core::state {

// Whole seconds since 1970-01-01 00:00 UTC, rounded down; 0 before 1970.
uint64_t unix_seconds(std::chrono::system_clock::time_point at);
uint64_t unix_now();

}  // namespace tqv_core::state
