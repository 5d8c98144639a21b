#include "updater/settings.hpp"

#include "app/context.hpp"

namespace farlin_remote_lib::updater {

std::chrono::milliseconds package_time_limit(const TransferLimits& limits, std::optional<std::uint64_t> size,
                                             std::chrono::milliseconds at_least) {
  if (!size || limits.package_rate == 0) return at_least;
  if (*size > UINT64_C(1) << 40) return std::chrono::milliseconds::max();
  // In milliseconds, rounded up; a size too large for that is limited by
  // package_max_bytes long before.
  const std::uint64_t ms = (*size * 1000 + limits.package_rate - 1) / limits.package_rate;
  const auto by_size = std::chrono::milliseconds(static_cast<std::chrono::milliseconds::rep>(ms));
  return by_size > at_least ? by_size : at_least;
}

UpdaterSettings built_in_settings() {
  const auto& c = app_context::context().updater;
  UpdaterSettings s;
  s.endpoints = c.endpoints;
  s.public_key = std::string(c.public_key);
  return s;
}

}  // namespace farlin_remote_lib::updater
