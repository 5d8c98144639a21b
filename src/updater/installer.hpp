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

// The folder must belong to this user and be writable by no one else, and
// the program must be a regular file of this user: a copy that others can
// change, or that a package manager owns, is never replaced.
std::expected<void, std::string> check_target(const std::filesystem::path& exe);
// An ELF executable (or position-independent executable) for x86-64.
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
// program's folder (the old file's permission bits), synced, renamed over
// the program and the folder synced. On any failure the temporary file is
// removed and the old program stays as it was.
std::expected<void, std::string> install_program(const std::filesystem::path& exe, std::span<const std::uint8_t> bytes,
                                                 CommitGate* gate = nullptr);

// Every descriptor above 2 close-on-exec, then execv of the recorded image.
// Returns only when the exec failed, with the reason.
std::string exec_program(const ProgramImage& image);

}  // namespace farlin_remote_lib::updater
