// Where the program keeps its files on this desktop: the XDG base folders,
// the user's download folder and the program's own folders beneath them.
// Every folder is absolute or none: a relative XDG value is ignored (the
// XDG rule), and without an absolute HOME the defaults cannot be formed.
// Nothing here creates a folder.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace tqv_core::fs {

// The application identifier: the name of the data directory.
inline constexpr std::string_view kAppIdentifier = "app.farlin.remote";
// The product's folder under the local data folder.
inline constexpr std::string_view kProductFolder = "Farlin Remote";

using Folder = std::optional<std::filesystem::path>;

Folder home_dir();     // $HOME
Folder config_home();  // $XDG_CONFIG_HOME, else ~/.config
Folder data_home();    // $XDG_DATA_HOME, else ~/.local/share
Folder cache_home();   // $XDG_CACHE_HOME, else ~/.cache
Folder runtime_dir();  // $XDG_RUNTIME_DIR; the XDG rules give it no default

// The per-user roaming application-data folder (config_home) and the data
// directory inside it that holds config.json, identity.key and the core's
// state files.
Folder roaming_app_data();
Folder app_data_dir();

// The per-user local application-data folder (data_home) and the product's
// folder inside it that holds identity.json, the trust files and the logs.
Folder local_app_data();
Folder product_dir();

// XDG_DOWNLOAD_DIR of config_home/user-dirs.dirs ("$HOME/..." or an
// absolute path, in the file's shell quoting), else ~/Downloads.
Folder downloads_dir();

// The user-dirs.dirs value form: "$HOME/x" or "/x" in double quotes, with
// backslash escapes; none for any other form.
Folder parse_user_dir_value(std::string_view quoted, const std::filesystem::path& home);

}  // namespace tqv_core::fs
