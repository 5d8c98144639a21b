// A file system mounted for one test over a folder the test owns: a small
// tmpfs (for a full disk) or a read-only bind of the folder onto itself.
// Unmounted when the object goes, on every path. Needs root; `ok()` says
// whether the mount was made, `error()` why not.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>

namespace tqv_test {

class ScopedMount {
 public:
  // A tmpfs of `bytes` over `dir` (the folder's own entries are hidden).
  static ScopedMount tmpfs(const std::filesystem::path& dir, std::size_t bytes);
  // `dir` bound onto itself and made read-only: what it holds stays visible.
  static ScopedMount read_only(const std::filesystem::path& dir);

  ScopedMount(ScopedMount&& other) noexcept;
  ScopedMount& operator=(ScopedMount&&) = delete;
  ~ScopedMount();

  bool ok() const { return mounted_; }
  const std::string& error() const { return error_; }
  // Makes a mounted tmpfs read-only or writable again.
  bool remount(bool read_only);
  void unmount();

 private:
  ScopedMount() = default;
  std::filesystem::path dir_;
  bool mounted_ = false;
  bool bind_ = false;
  std::string error_;
};

// Fills the file system holding `dir` with one file until a write fails.
void fill_up(const std::filesystem::path& dir);

}  // namespace tqv_test
