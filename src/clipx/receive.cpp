// Receive offers: a fresh folder per offer below the receive root, files
// appended chunk by chunk and hashed as written, checked at their end,
// removed when cancelled or incomplete. Below the offer's folder every step
// opens the next name relative to the one before and never follows a link.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <fmt/format.h>

#include "clip/offer_folder.hpp"
#include "clip/private_dir.hpp"
#include "clipx/clipx.hpp"
#include "fs/known_folders.hpp"
#include "log/log.hpp"

namespace farlin_remote_lib::clipx {

namespace {

using tqv_core::clip::OwnedFd;

std::unexpected<std::string> word(const char* w) { return std::unexpected(std::string(w)); }

constexpr int kFileFlags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC;

// The folder that holds `rel` inside the offer folder, made when missing.
std::expected<OwnedFd, int> parent_of(const std::filesystem::path& folder, const std::filesystem::path& rel) {
  auto root = tqv_core::clip::open_folder(folder);
  if (!root) return std::unexpected(root.error());
  return tqv_core::clip::make_folders_at(root->get(), rel.parent_path());
}

// Opens (creating when absent) one file of an offer for writing.
std::expected<OwnedFd, int> open_target(const std::filesystem::path& folder, const std::filesystem::path& rel,
                                        int extra) {
  auto parent = parent_of(folder, rel);
  if (!parent) return std::unexpected(parent.error());
  const int fd = ::openat(parent->get(), rel.filename().c_str(), kFileFlags | extra, 0600);
  if (fd < 0) return std::unexpected(errno);
  return OwnedFd(fd);
}

// A full disk is said as such: the page tells the user there is no room.
std::unexpected<std::string> write_word(int error) {
  return word(error == ENOSPC || error == EDQUOT ? "no_space" : "write_error");
}

// The bytes that can still be written below `folder` (as this user), or
// none when the file system does not say.
std::optional<std::uint64_t> room_at(const std::filesystem::path& folder) {
  struct statvfs vfs {};
  if (::statvfs(folder.c_str(), &vfs) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(vfs.f_bavail) * static_cast<std::uint64_t>(vfs.f_frsize);
}

void remove_folder(const std::filesystem::path& folder) {
  std::error_code ec;  // what cannot be removed stays
  std::filesystem::remove_all(folder, ec);
}

bool is_digits_only(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

}  // namespace

std::optional<std::filesystem::path> safe_rel_path(std::string_view text) {
  if (text.empty() || text.front() == '/') return std::nullopt;
  if (text.find_first_of(std::string_view("\\:\0", 3)) != std::string_view::npos) return std::nullopt;
  std::filesystem::path out;
  bool first = true;
  std::size_t at = 0;
  while (at <= text.size()) {
    std::size_t end = text.find('/', at);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view part = text.substr(at, end - at);
    if (part == "..") return std::nullopt;
    if (first && part == ".") return std::nullopt;
    if (!part.empty() && part != ".") out /= std::string(part);
    first = false;
    at = end + 1;
  }
  if (out.empty()) return std::nullopt;
  return out;
}

std::optional<std::uint64_t> header_number(std::string_view value) {
  if (value.empty()) return std::nullopt;
  for (char c : value)
    if (!(c == '\t' || (c > 0x20 && c < 0x7f))) return std::nullopt;
  if (value.front() == '+') value.remove_prefix(1);
  if (!is_digits_only(value)) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : value) {
    const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    if (n > (UINT64_MAX - d) / 10) return std::nullopt;
    n = n * 10 + d;
  }
  return n;
}

std::string offer_folder_name(std::chrono::system_clock::time_point when, std::uint32_t id) {
  const std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  return fmt::format("{:04}-{:02}-{:02}_{:02}-{:02}-{:02}-{}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec, id);
}

std::optional<std::filesystem::path> receive_root_path() {
  if (auto downloads = tqv_core::fs::downloads_dir()) return *downloads / "Tovana";
  return tqv_core::clip::user_cache_root() / "farlin-remote" / "Tovana";
}

std::expected<std::filesystem::path, std::string> ensure_receive_root() {
  if (auto downloads = tqv_core::fs::downloads_dir()) {
    const std::filesystem::path root = *downloads / "Tovana";
    std::error_code ec;
    std::filesystem::create_directories(root, ec);
    if (ec) return std::unexpected(root.string() + ": " + ec.message());
    if (!std::filesystem::is_directory(root, ec)) return std::unexpected(root.string() + ": not a folder");
    return root;
  }
  return tqv_core::clip::ensure_private_dirs(tqv_core::clip::user_cache_root(), {"farlin-remote", "Tovana"});
}

std::expected<std::filesystem::path, std::string> reveal_target(const std::filesystem::path& root,
                                                                std::string_view dir) {
  const std::filesystem::path path{std::string(dir)};
  if (dir.find('\0') != std::string_view::npos || !path.is_absolute()) return word("bad_path");
  auto p = path.begin();
  for (const auto& part : root) {
    if (p == path.end() || *p != part) return word("bad_path");
    ++p;
  }
  // Every step below the root is a real folder, never a link: a link inside
  // the root could name any place on the disk.
  std::filesystem::path at = root;
  for (; p != path.end(); ++p) {
    if (*p == "..") return word("bad_path");
    if (p->empty() || *p == ".") continue;
    at /= *p;
    struct stat st {};
    if (::lstat(at.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return word("bad_path");
  }
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return word("bad_path");
  std::error_code ec;
  const auto real_root = std::filesystem::canonical(root, ec);
  if (ec) return word("bad_path");
  const auto real = std::filesystem::canonical(path, ec);
  if (ec) return word("bad_path");
  auto r = real.begin();
  for (const auto& part : real_root) {
    if (r == real.end() || *r != part) return word("bad_path");
    ++r;
  }
  return real;
}

std::expected<void, std::string> ClipX::begin(const std::filesystem::path& root, std::uint32_t id,
                                              const std::vector<Item>& items,
                                              std::chrono::system_clock::time_point now) {
  // The folder is ours alone: made exclusively, and when an offer of the
  // same id began in the same second its folder is left to it.
  const std::string base = offer_folder_name(now, id);
  std::filesystem::path folder;
  for (unsigned n = 1;; ++n) {
    folder = root / (n == 1 ? base : base + "-" + std::to_string(n));
    if (::mkdir(folder.c_str(), 0700) == 0) break;
    if (errno != EEXIST || n >= 10000) return write_word(errno);
  }
  TQV_INFO(kTarget, "pliki: odbiór oferty {} do {} ({} pozycji)", id, folder.string(), items.size());

  auto folder_fd = tqv_core::clip::open_folder(folder);
  if (!folder_fd) return word("write_error");
  ReceiveOffer offer;
  offer.folder = folder;
  std::vector<std::pair<std::uint64_t, Target>> files;
  for (const Item& item : items) {
    auto rel = safe_rel_path(item.path);
    if (!rel) return word("bad_path");
    std::string top = rel->begin()->string();
    if (std::find(offer.top_names.begin(), offer.top_names.end(), top) == offer.top_names.end())
      offer.top_names.push_back(std::move(top));
    if (item.dir) {
      if (!tqv_core::clip::make_folders_at(folder_fd->get(), *rel)) return word("write_error");
    } else {
      Target target{*rel, item.size, {}};
      crypto_hash_sha256_init(&target.hasher);
      offer.targets.insert_or_assign(item.i, std::move(target));
    }
  }
  // An offer larger than the room left is refused before a byte is
  // written, and leaves nothing behind.
  std::uint64_t total = 0;
  for (const auto& [i, target] : offer.targets) total += target.expected_size;
  if (auto room = room_at(folder); room && total > *room) {
    TQV_WARN(kTarget, "pliki: oferta {} ({} B) nie zmieści się ({} B wolne)", id, total, *room);
    remove_folder(folder);
    return word("no_space");
  }
  // A file of no bytes gets no chunk: every announced file exists from
  // here on, so a complete offer never lacks one.
  for (const auto& [i, target] : offer.targets) {
    if (auto made = open_target(folder, target.rel_path, 0); !made) return write_word(made.error());
  }
  std::lock_guard lock(receive_mutex_);
  // An offer of the same id is replaced; its folder stays on disk.
  receives_.insert_or_assign(id, std::move(offer));
  return {};
}

std::expected<void, std::string> ClipX::chunk(std::uint32_t id, std::uint64_t i, std::string_view bytes) {
  std::lock_guard lock(receive_mutex_);
  auto offer = receives_.find(id);
  if (offer == receives_.end()) return word("unknown_offer");
  auto target = offer->second.targets.find(i);
  if (target == offer->second.targets.end()) return word("unknown_offer");
  auto file = open_target(offer->second.folder, target->second.rel_path, O_APPEND);
  if (!file) return word("write_error");
  struct stat st {};
  const std::uint64_t length = ::fstat(file->get(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
  if (bytes.size() > target->second.expected_size || length > target->second.expected_size - bytes.size())
    return word("too_large");
  const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
  if (auto written = tqv_core::clip::write_all(file->get(), {data, bytes.size()}); !written) {
    // Nothing of a chunk that did not go whole stays: the file ends where
    // the last whole chunk did, as its hash does.
    (void)::ftruncate(file->get(), static_cast<off_t>(length));
    return write_word(written.error());
  }
  crypto_hash_sha256_update(&target->second.hasher, data, bytes.size());
  return {};
}

std::expected<void, std::string> ClipX::file_end(std::uint32_t id, std::uint64_t i, std::string_view sha256) {
  std::lock_guard lock(receive_mutex_);
  auto offer = receives_.find(id);
  if (offer == receives_.end()) return word("unknown_offer");
  auto node = offer->second.targets.extract(i);
  if (!node) return word("unknown_offer");
  const Target& target = node.mapped();
  std::string announced(sha256);
  for (char& c : announced)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  const bool match = sha256_hex(target.hasher) == announced;
  TQV_INFO(kTarget, "pliki: oferta {} pozycja {} odebrana, sha256 {}", id, i, match ? "zgodny" : "NIEZGODNY");
  if (match) return {};
  // Through the folder that holds it, never by following a link.
  if (auto root = tqv_core::clip::open_folder(offer->second.folder)) {
    OwnedFd at(::fcntl(root->get(), F_DUPFD_CLOEXEC, 0));
    bool reached = static_cast<bool>(at);
    for (const auto& part : target.rel_path.parent_path()) {
      if (!reached) break;
      const int next = ::openat(at.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      reached = next >= 0;
      at = OwnedFd(next);
    }
    if (reached) (void)::unlinkat(at.get(), target.rel_path.filename().c_str(), 0);
  }
  return word("checksum");
}

std::expected<FinishedOffer, std::string> ClipX::finish(std::uint32_t id) {
  std::lock_guard lock(receive_mutex_);
  auto node = receives_.extract(id);
  if (!node) return word("unknown_offer");
  ReceiveOffer& offer = node.mapped();
  if (!offer.targets.empty()) {
    TQV_WARN(kTarget, "pliki: oferta {} niekompletna - brak {} plików, usuwam", id, offer.targets.size());
    remove_folder(offer.folder);
    return word("incomplete");
  }
  FinishedOffer out{offer.folder, {}};
  for (const auto& name : offer.top_names) out.top_items.push_back(offer.folder / name);
  return out;
}

void ClipX::cancel_locked(std::uint32_t id) {
  auto node = receives_.extract(id);
  if (!node) return;
  TQV_INFO(kTarget, "pliki: odbiór oferty {} przerwany - usuwam {}", id, node.mapped().folder.string());
  remove_folder(node.mapped().folder);
}

void ClipX::cancel(std::uint32_t id) {
  std::lock_guard lock(receive_mutex_);
  cancel_locked(id);
}

std::optional<std::filesystem::path> ClipX::folder_of(std::uint32_t id) {
  std::lock_guard lock(receive_mutex_);
  auto it = receives_.find(id);
  if (it == receives_.end()) return std::nullopt;
  return it->second.folder;
}

void ClipX::close() {
  {
    std::lock_guard lock(receive_mutex_);
    while (!receives_.empty()) cancel_locked(receives_.begin()->first);
  }
  std::lock_guard lock(local_mutex_);
  local_.reset();
}

std::shared_ptr<ClipX> ClipXWindows::for_window(const std::string& label) {
  std::lock_guard lock(mutex_);
  auto& slot = windows_[label];
  if (!slot) slot = std::make_shared<ClipX>();
  return slot;
}

void ClipXWindows::close_window(const std::string& label) {
  std::shared_ptr<ClipX> gone;
  {
    std::lock_guard lock(mutex_);
    auto it = windows_.find(label);
    if (it == windows_.end()) return;
    gone = std::move(it->second);
    windows_.erase(it);
  }
  gone->close();
}

}  // namespace farlin_remote_lib::clipx
