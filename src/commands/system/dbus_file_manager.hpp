// org.freedesktop.FileManager1 on the session bus: ShowFolders opens a
// folder in the desktop's file manager. Each call connects to the bus for
// itself and waits at most a few seconds.
#pragma once

#include "commands/services.hpp"

namespace farlin_remote_lib::commands {

class DbusFileManager final : public FileManager {
 public:
  bool available() override;
  std::expected<void, std::string> show_folders(const std::vector<std::string>& uris) override;
};

}  // namespace farlin_remote_lib::commands
