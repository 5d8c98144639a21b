#include "updater/settings.hpp"

#include "config/server_hosts.hpp"
#include "updater/release_key.hpp"

namespace farlin_remote_lib::updater {

UpdaterSettings built_in_settings() {
  UpdaterSettings s;
  s.endpoints = {
      "https://" + std::string(config::kServerHost) + "/download/latest.json",
      "https://" + std::string(config::kServer2Host) + "/remote/download/latest.json",
  };
  s.public_key = std::string(kReleaseKey);
  return s;
}

}  // namespace farlin_remote_lib::updater
