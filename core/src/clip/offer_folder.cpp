/*
 * Creates the folders and files of a viewer offer by walking down from an open folder descriptor,
 * one name at a time. prepare_offer_folder sets up the root and the listed folders;
 * create_offer_file later opens the root again, makes missing parents and hands back the file
 * together with its parent's descriptor. That parent is kept so delete_offer_file can remove the
 * name without resolving a path.
 */
#include "clip/offer_folder.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "order/safe_relative_path.hpp"

namespace tqv_core::clip {

namespace {
// O_NOFOLLOW guards only the last name of a path, which is why the functions below open a single
// name per step.
constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
}  // namespace

std::expected<OwnedFd, int> open_folder(const std::filesystem::path& dir) {
  const int fd = ::open(dir.c_str(), kFolderFlags);
  if (fd < 0) return std::unexpected(errno);
  return OwnedFd(fd);
}

std::expected<OwnedFd, int> make_folders_at(int base, const std::filesystem::path& relative) {
  // Works on a duplicate, so the caller's descriptor stays open and an empty `relative` simply
  // yields the base folder.
  const int first = ::fcntl(base, F_DUPFD_CLOEXEC, 0);
  if (first < 0) return std::unexpected(errno);
  OwnedFd current(first);
  for (const auto& part : relative) {
    if (part.empty()) continue;
    // An existing name is accepted here whatever it is; the openat that follows fails unless it is
    // a real folder.
    if (::mkdirat(current.get(), part.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(errno);
    const int next = ::openat(current.get(), part.c_str(), kFolderFlags);
    if (next < 0) return std::unexpected(errno);
    // The assignment closes the previous level, so at most two descriptors are held during the
    // walk.
    current = OwnedFd(next);
  }
  return current;
}

void OwnedFd::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

std::expected<void, std::string> prepare_offer_folder(const std::filesystem::path& folder,
                                                      const std::vector<records::FileEntry>& entries) {
  std::error_code ec;  // what cannot be removed is found below or stays
  std::filesystem::remove_all(folder, ec);
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(std::string(std::strerror(errno)));
  auto root = open_folder(folder);
  if (!root) return std::unexpected(std::string(std::strerror(root.error())));
  // Ownership is read from the opened descriptor, not from the path, so it concerns the very
  // folder used below.
  struct stat st {};
  if (::fstat(root->get(), &st) != 0) return std::unexpected(std::string(std::strerror(errno)));
  if (st.st_uid != ::geteuid()) return std::unexpected(std::string("not a folder of this user"));
  for (const auto& entry : entries) {
    if (!entry.dir) continue;
    if (auto relative = order::safe_relative_path(entry.path)) (void)make_folders_at(root->get(), *relative);
  }
  return {};
}

std::expected<OfferFile, int> create_offer_file(const std::filesystem::path& folder,
                                                const std::filesystem::path& relative) {
  auto root = open_folder(folder);
  if (!root) return std::unexpected(root.error());
  // For "a/b/c.txt" this makes a and b and leaves "c.txt" as the name; a bare "c.txt" has an empty
  // parent and lands in the root.
  auto parent = make_folders_at(root->get(), relative.parent_path());
  if (!parent) return std::unexpected(parent.error());
  OfferFile out{std::move(*parent), relative.filename().string(), OwnedFd()};
  constexpr int kCreate = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
  int fd = ::openat(out.parent.get(), out.name.c_str(), kCreate, 0600);
  if (fd < 0 && errno == EEXIST) {
    // An older copy or a link: removed (a link itself, never its target),
    // and the file made anew. A folder of that name stays and fails.
    if (::unlinkat(out.parent.get(), out.name.c_str(), 0) != 0) return std::unexpected(errno);
    // Tried once more only: if the name is taken again in between, O_EXCL makes this fail.
    fd = ::openat(out.parent.get(), out.name.c_str(), kCreate, 0600);
  }
  if (fd < 0) return std::unexpected(errno);
  out.file = OwnedFd(fd);
  return out;
}

std::expected<void, int> write_all(int fd, std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    // A write may take fewer bytes than asked: after 3000 of 4096 the loop goes on with the
    // remaining 1096.
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

// Resetting the parent makes a second call do nothing.
void delete_offer_file(OfferFile& file) {
  file.file.reset();
  if (file.parent) (void)::unlinkat(file.parent.get(), file.name.c_str(), 0);
  file.parent.reset();
}

}  // namespace tqv_core::clip
