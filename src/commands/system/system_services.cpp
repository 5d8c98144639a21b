// The one place where the commands' real services are chosen.
#include "commands/services.hpp"
#include "commands/system/dbus_file_manager.hpp"
#include "commands/system/launcher.hpp"
#include "commands/system/libsecret_store.hpp"

namespace farlin_remote_lib::commands {

Services system_services() {
  Services s;
  s.secrets = std::make_shared<LibsecretStore>();
  s.launcher = std::make_shared<DetachedLauncher>();
  s.file_manager = std::make_shared<DbusFileManager>();
  return s;
}

}  // namespace farlin_remote_lib::commands
