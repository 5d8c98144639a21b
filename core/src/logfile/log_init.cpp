/*
 * Sets up file logging in a fixed order: folder, level, sink, facade maximum, start line. The
 * folder comes first because opening the sink tries to create the file in it. The maximum is set
 * only once the sink is installed, so a refused call leaves the facade's level as it was.
 */
#include "logfile/log_init.hpp"

#include <system_error>

#include "fs/atomic_write.hpp"
#include "fs/known_folders.hpp"
#include "log/log.hpp"
#include "logfile/file_logger.hpp"
#include "logfile/level_env.hpp"
#include "records/platform_words.hpp"

namespace tqv_core::logfile {
namespace {

using platform_words::kArch;
using platform_words::kOsName;

}  // namespace

std::optional<std::filesystem::path> log_dir() {
  auto product = fs::product_dir();
  if (!product) return std::nullopt;
  return *product / "logs";
}

std::expected<std::filesystem::path, std::string> log_init(const std::filesystem::path& dir,
                                                           RepeatLimit::Limits repeats) {
  // Peers' ids and addresses are in the log: for this user's eyes only.
  if (auto made = fs::make_folders(dir, fs::Access::Owner); !made) return std::unexpected(made.error());
  auto path = dir / kLogFileName;
  const log::LevelFilter level = level_from_env();
  auto installed = log::set_logger(FileLogger::open(level, path, {}, repeats));
  if (!installed) return std::unexpected(std::string("rejestrator logow jest juz zainstalowany"));
  log::set_max_level(level);
  if (log::passes(log::Level::Info, level)) {
    TQV_INFO(kTarget, "tqv-core {} start ({} {})", TQV_PROGRAM_VERSION, kOsName, kArch);
  }
  // Returned even when the file could not be opened yet, since the sink tries again at later
  // writes.
  return path;
}

}  // namespace tqv_core::logfile
