// The local offer: the walk that lists it and the reads that serve it.
#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include "clipx/clipx.hpp"

namespace farlin_remote_lib::clipx {

namespace {

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

std::expected<void, std::string> collect_offer_items(const std::filesystem::path& base, const std::string& rel,
                                                     tqv_core::clip::WalkResult& out, std::uint64_t& total) {
  auto walked = tqv_core::clip::walk_dir(base / rel, rel, out, total);
  // One word for both limits of a local offer.
  if (!walked && walked.error() == "too_many_files") return std::unexpected(std::string("too_large"));
  return walked;
}

std::expected<LocalList, std::string> list_offer(const std::vector<std::string>& texts) {
  tqv_core::clip::WalkResult walk;
  std::uint64_t total = 0;
  for (std::string_view text : texts) {
    while (text.starts_with("file://")) text.remove_prefix(7);
    std::filesystem::path path{std::string(text)};
    // "/a/b/" names b; a root, an empty text or a bare name has no parent
    // or no last name and is skipped.
    if (path.has_relative_path() && path.filename().empty()) path = path.parent_path();
    const std::filesystem::path name = path.filename();
    const std::filesystem::path parent = path.parent_path();
    if (name.empty() || name == "." || name == ".." || parent.empty() || !path.has_relative_path()) continue;
    auto added = collect_offer_items(parent, tqv_core::clip::lossy_utf8(name.native()), walk, total);
    if (!added) return std::unexpected(added.error());
  }
  LocalList out;
  out.items.reserve(walk.entries.size());
  for (const auto& e : walk.entries) out.items.push_back({e.i, e.path, e.size, e.dir});
  out.paths = std::move(walk.paths);
  return out;
}

void ClipX::replace_local(std::vector<std::optional<std::filesystem::path>> paths) {
  std::lock_guard lock(local_mutex_);
  local_ = LocalOffer{std::move(paths), {}};
}

bool ClipX::has_local() {
  std::lock_guard lock(local_mutex_);
  return local_.has_value();
}

std::expected<std::string, std::string> ClipX::read(std::uint64_t i, std::uint64_t offset) {
  std::lock_guard lock(local_mutex_);
  if (!local_ || i >= local_->paths.size()) return std::unexpected(std::string("unknown_offer"));
  const auto& path = local_->paths[i];
  // A folder has no bytes to read.
  if (!path) return std::unexpected(std::string("read_error"));
  if (offset > static_cast<std::uint64_t>(INT64_MAX)) return std::unexpected(std::string("read_error"));
  Fd file{::open(path->c_str(), O_RDONLY | O_CLOEXEC)};
  if (file.fd < 0) return std::unexpected(std::string("read_error"));
  std::string bytes(kReadChunk, '\0');
  ssize_t n;
  do {
    n = ::pread(file.fd, bytes.data(), bytes.size(), static_cast<off_t>(offset));
  } while (n < 0 && errno == EINTR);
  if (n < 0) return std::unexpected(std::string("read_error"));
  bytes.resize(static_cast<std::size_t>(n));
  auto [it, fresh] = local_->read_hashes.try_emplace(i);
  if (fresh) crypto_hash_sha256_init(&it->second.hasher);
  // Only reads in order count: a repeated or skipping read is served but
  // not hashed, so the digest covers the file once from offset 0.
  if (offset == it->second.next_offset) {
    crypto_hash_sha256_update(&it->second.hasher, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    it->second.next_offset += bytes.size();
  }
  return bytes;
}

std::expected<std::string, std::string> ClipX::read_sha(std::uint64_t i) {
  std::lock_guard lock(local_mutex_);
  if (!local_) return std::unexpected(std::string("unknown_offer"));
  crypto_hash_sha256_state state;
  if (auto it = local_->read_hashes.find(i); it != local_->read_hashes.end()) {
    state = it->second.hasher;
    local_->read_hashes.erase(it);
  } else {
    crypto_hash_sha256_init(&state);
  }
  return sha256_hex(state);
}

std::string sha256_hex(const crypto_hash_sha256_state& state) {
  crypto_hash_sha256_state copy = state;
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256_final(&copy, digest);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(64);
  for (unsigned char b : digest) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

}  // namespace farlin_remote_lib::clipx
