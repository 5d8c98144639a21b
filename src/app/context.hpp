// The application context: the fixed description of the program that the
// shell takes at start-up. Nothing in it changes at run time.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "app/build_settings.hpp"

namespace farlin_remote_lib::app_context {

struct Identity {
  std::string_view identifier = "app.farlin.remote";  // also the per-user data folder
  std::string_view product_name = "Farlin Remote";
  std::string_view version = kVersion;
  std::string_view package_name = "farlin-remote";
  std::string_view icon_name = "farlin-remote";  // the XDG icon theme name
};

struct MainWindow {
  std::string_view label = "main";
  std::string_view page = "index.html";
  std::string_view title = "Tovana";
  int width = 920, height = 640;
  int min_width = 720, min_height = 520;
};

struct UpdaterContext {
  std::vector<std::string> endpoints;  // tried in this order
  std::string_view public_key;         // Base64 of a minisign public-key file
  std::string_view install_mode = "quiet";
};

struct Context {
  Identity identity;
  MainWindow main_window;
  std::string_view server_host = kServerHost;
  std::string_view server2_host = kServer2Host;
  UpdaterContext updater;
};

// Built once; every value is a constant of this build.
const Context& context();

}  // namespace farlin_remote_lib::app_context
