// The folder of a viewer offer and the files written into it. Below the
// offer's folder every step opens the next name relative to the folder
// before it and never follows a link: a link put in the folder by some other
// program of this user (a folder in place of a sub-folder, a link in place
// of a file) cannot send what the viewer sends anywhere else. Folders and
// files are private to this user (0700, 0600).
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "records/file_entry.hpp"

namespace tqv_core::clip {

// Owns one file descriptor.
class OwnedFd {
 public:
  OwnedFd() = default;
  explicit OwnedFd(int fd) : fd_(fd) {}
  OwnedFd(OwnedFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  OwnedFd& operator=(OwnedFd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  ~OwnedFd() { reset(); }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  void reset();

 private:
  int fd_ = -1;
};

// A folder opened as such, never through a link (O_NOFOLLOW); an errno value.
std::expected<OwnedFd, int> open_folder(const std::filesystem::path& dir);

// Each name of `relative` below the folder `base` in turn: made (0700) when
// missing, then opened as a folder, never through a link. The last one's
// descriptor; an errno value.
std::expected<OwnedFd, int> make_folders_at(int base, const std::filesystem::path& relative);

// Empties and makes the offer's folder (only the folder itself: every level
// above it is there already, from clip_temp_dir), then the folders of the
// offer's folder entries, each step by step; a sub-folder that cannot be
// made is left out (its files fail later). The error is the system's text.
std::expected<void, std::string> prepare_offer_folder(const std::filesystem::path& folder,
                                                      const std::vector<records::FileEntry>& entries);

// A file being written into an offer folder. It is deleted again through
// the folder that holds it, never by looking its path up once more.
struct OfferFile {
  OwnedFd parent;
  std::string name;
  OwnedFd file;
};

// Makes the missing folders of `relative` below the offer folder and
// creates the file new (O_EXCL | O_NOFOLLOW). Whatever already has the
// file's name (an older copy, a link) is removed first, so it is replaced,
// never written through. The error is an errno value.
std::expected<OfferFile, int> create_offer_file(const std::filesystem::path& folder,
                                                const std::filesystem::path& relative);

// Writes all the bytes; an errno value on failure.
std::expected<void, int> write_all(int fd, std::span<const std::uint8_t> bytes);

// Closes and deletes a file of create_offer_file; failures are ignored.
void delete_offer_file(OfferFile& file);

}  // namespace tqv_core::clip
