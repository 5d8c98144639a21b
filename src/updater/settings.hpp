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
  std::chrono::milliseconds package_total{300'000};
  std::chrono::milliseconds stall{30'000};  // no byte for this long: failed
  std::uint64_t package_max_bytes = 512ull << 20;
};

struct UpdaterSettings {
  std::vector<std::string> endpoints;  // tried in this order
  std::string public_key;              // Base64 text of a minisign public-key file
  std::optional<std::filesystem::path> extra_ca;  // tests only
  TransferLimits limits;
};

// The settings of this build: the two servers' manifest addresses and the
// release key (build settings).
UpdaterSettings built_in_settings();

}  // namespace farlin_remote_lib::updater
