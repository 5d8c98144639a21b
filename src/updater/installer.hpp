// Installing a release on Linux: the package is the program file itself.
// The program records where it lies, how it was started and with which
// environment as main begins; an installation writes the verified bytes
// beside it and renames them over it, and the restart executes the recorded
// path again in the same process.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace farlin_remote_lib::updater {

struct ProgramImage {
  std::filesystem::path exe;  // realpath of /proc/self/exe at start
  std::vector<std::string> argv;
  std::vector<std::string> env;
};

// Called once at the top of main; later calls change nothing.
void record_program_image(int argc, char** argv, char** envp);
// None when main never recorded it (tests, tools).
std::optional<ProgramImage> program_image();
// Tests only.
void set_program_image_for_tests(std::optional<ProgramImage> image);

// Whom the checks of a target answer to: the effective user, the user's
// home folder and the package database.
struct TargetRules {
  unsigned euid = 0;
  std::filesystem::path home;  // empty when none is known
  // True when a package database lists the file.
  std::function<bool(const std::filesystem::path&)> packaged;
};
// This process: geteuid(), $HOME (else the password database) and dpkg.
TargetRules process_rules();
// True when dpkg lists the file as part of a package; false also when dpkg
// is not installed. The path is one argument of dpkg-query, never a shell's.
bool dpkg_lists(const std::filesystem::path& file);

// Only a copy the user alone can change is replaced: the program a regular
// file of this user, it and its folder writable by no one else, the folder
// this user's, and every folder above it up to the home folder (or to "/"
// outside it) this user's or root's and writable by no one else (a sticky
// folder excepted, where no one else can move the entry). A file a package
// database lists is never replaced, and as root only a copy in the home
// folder is: everything else belongs to the system.
std::expected<void, std::string> check_target(const std::filesystem::path& exe);
std::expected<void, std::string> check_target(const std::filesystem::path& exe, const TargetRules& rules);
// An ELF executable (or position-independent executable) for the machine
// this program was built for.
std::expected<void, std::string> check_package(std::span<const std::uint8_t> bytes);

// Decides between an installation that is about to make its change visible
// and a job that gave up waiting for it: exactly one of the two wins.
class CommitGate {
 public:
  // The installation: true when it may rename; false once abandoned.
  bool begin_commit() {
    int expected = kRunning;
    return state_.compare_exchange_strong(expected, kCommitting) || expected == kCommitting;
  }
  // The job: true when nothing will be renamed any more; false when the
  // rename has already begun (the installation's own result then stands).
  bool abandon() {
    int expected = kRunning;
    return state_.compare_exchange_strong(expected, kAbandoned) || expected == kAbandoned;
  }

 private:
  static constexpr int kRunning = 0, kCommitting = 1, kAbandoned = 2;
  std::atomic<int> state_{kRunning};
};

// Both checks again, then the bytes into an exclusive temporary file in the
// program's folder (the old file's permission bits without group or other
// write), synced; the old program kept under previous_program_path (a
// second name, or a synced copy with its mode where the folder's file system
// has no hard links), the new one renamed over it and the folder synced. On
// any failure the temporary files are removed and the old program stays as
// it was.
std::expected<void, std::string> install_program(const std::filesystem::path& exe, std::span<const std::uint8_t> bytes,
                                                 CommitGate* gate = nullptr, const TargetRules* rules = nullptr);

// Where an installation keeps the program it replaced: beside it, until the
// new one has started (forget_previous_program) or failed to (put_back).
std::filesystem::path previous_program_path(const std::filesystem::path& exe);
// The kept program back in its place; an error when none is kept.
std::expected<void, std::string> put_back_previous_program(const std::filesystem::path& exe);
void forget_previous_program(const std::filesystem::path& exe);

// Every descriptor above 2 close-on-exec (one by one from /proc/self/fd where
// the kernel refuses close_range's flag), then execv of the recorded image.
// Returns only when the exec failed, with the reason.
std::string exec_program(const ProgramImage& image);

}  // namespace farlin_remote_lib::updater
