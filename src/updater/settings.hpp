// The updater facility's settings: where releases are published, which key
// signs them, and the transfer limits. They come from the application
// context compiled into the program, never from the environment; only tests
// add a CA file and shorter limits.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace farlin_remote_lib::updater {

struct TransferLimits {
  std::chrono::milliseconds connect{10'000};
  std::chrono::milliseconds manifest_total{30'000};
  std::uint64_t manifest_max_bytes = 1 << 20;
  // The whole package's limit: this much at least, more for a large package
  // (its size at package_rate).
  std::chrono::milliseconds package_total{300'000};
  std::uint64_t package_rate = 16 * 1024;  // bytes per second
  std::chrono::milliseconds stall{30'000};  // no byte for this long: failed
  std::uint64_t package_max_bytes = 512ull << 20;
};

struct UpdaterSettings {
  std::vector<std::string> endpoints;  // tried in this order
  std::string public_key;              // Base64 text of a minisign public-key file
  std::optional<std::filesystem::path> extra_ca;  // tests only
  TransferLimits limits;
};

// The time the whole download of a package of `size` bytes may take: the
// size at `limits.package_rate`, at least `at_least`; `at_least` when the
// size is not announced.
std::chrono::milliseconds package_time_limit(const TransferLimits& limits, std::optional<std::uint64_t> size,
                                             std::chrono::milliseconds at_least);

// The settings of this build: the two servers' manifest addresses and the
// release key (build settings).
UpdaterSettings built_in_settings();

}  // namespace farlin_remote_lib::updater
