#include "updater/settings.hpp"

#include "app/context.hpp"

namespace farlin_remote_lib::updater {

UpdaterSettings built_in_settings() {
  const auto& c = app_context::context().updater;
  UpdaterSettings s;
  s.endpoints = c.endpoints;
  s.public_key = std::string(c.public_key);
  return s;
}

}  // namespace farlin_remote_lib::updater
