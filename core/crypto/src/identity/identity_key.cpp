#include "identity/identity_key.hpp"

#include <cerrno>
#include <map>
#include <mutex>
#include <optional>
#include <system_error>

#include <fcntl.h>
#include <sodium.h>
#include <unistd.h>

#include "encoding/base64.hpp"
#include "fs/create_once.hpp"
#include "fs/set_aside.hpp"
#include "identity/text_util.hpp"
#include "log/log.hpp"
#include "sodium_init.hpp"

namespace tqv_crypto::identity {
namespace {

constexpr const char* kTarget = "tqv_crypto::identity";
constexpr const char* kDamaged = "uszkodzony identity.key";

enum class ReadState { Text, Missing, NotText };

struct ReadResult {
  ReadState state;
  std::string text;
};

// Missing and "not text" may be replaced by a new key; any other failure
// (permissions, I/O) must leave the file, and the identity in it, alone.
std::expected<ReadResult, std::string> read_key_file(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return ReadResult{ReadState::Missing, {}};
    return std::unexpected(std::system_category().message(errno));
  }
  std::string text;
  char buf[512];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return std::unexpected(std::system_category().message(err));
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
    // A key file is 64 characters; anything huge is not ours to slurp.
    if (text.size() > (1u << 20)) break;
  }
  ::close(fd);
  if (!is_valid_utf8(text)) return ReadResult{ReadState::NotText, {}};
  return ReadResult{ReadState::Text, std::move(text)};
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::expected<IdentityKey, std::string> parse_key_text(std::string_view raw) {
  std::string_view text = trim_unicode_space(raw);
  if (text.size() != 64) return std::unexpected(std::string(kDamaged));
  std::array<uint8_t, 32> seed{};
  for (size_t i = 0; i < 32; ++i) {
    int hi = hex_value(text[2 * i]);
    int lo = hex_value(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::unexpected(std::string(kDamaged));
    seed[i] = static_cast<uint8_t>(hi * 16 + lo);
  }
  IdentityKey key = IdentityKey::from_seed(seed);
  sodium_memzero(seed.data(), seed.size());
  return key;
}

// A key file that is not text (a flipped bit) still holds this
// installation's identity: it is moved aside for a person to restore and
// never replaced. The outcome is kept for the rest of the run, so a later
// load here finds no file and makes no new key either: one would be stored
// and used from the next start while this run showed another.
struct SetAsideMemo {
  std::mutex mutex;
  std::map<std::filesystem::path, std::string> errors;
};

SetAsideMemo& set_aside_memo() {
  static SetAsideMemo memo;
  return memo;
}

std::optional<std::string> set_aside_earlier(const std::filesystem::path& path) {
  auto& memo = set_aside_memo();
  std::lock_guard lock(memo.mutex);
  if (auto it = memo.errors.find(path); it != memo.errors.end()) return it->second;
  return std::nullopt;
}

std::string set_aside_not_text(const std::filesystem::path& path) {
  auto& memo = set_aside_memo();
  std::lock_guard lock(memo.mutex);
  if (auto it = memo.errors.find(path); it != memo.errors.end()) return it->second;
  auto aside = tqv_core::fs::set_aside(path);
  if (!aside) {
    // Left where it is: the next load finds it again, and this same error.
    std::string error = "identity.key nie jest tekstem i nie można go odłożyć: " + aside.error();
    TQV_WARN(kTarget, "{}", error);
    return error;
  }
  std::string error = "identity.key nie jest tekstem - odłożony jako " + aside->filename().string();
  TQV_WARN(kTarget, "{}", error);
  memo.errors.emplace(path, error);
  return error;
}

}  // namespace

IdentityKey IdentityKey::from_seed(std::span<const uint8_t, 32> seed) {
  ensure_sodium();
  IdentityKey key;
  std::copy(seed.begin(), seed.end(), key.seed_.begin());
  crypto_sign_seed_keypair(key.public_.data(), key.secret_.data(), key.seed_.data());
  return key;
}

IdentityKey::~IdentityKey() {
  sodium_memzero(seed_.data(), seed_.size());
  sodium_memzero(secret_.data(), secret_.size());
}

std::string IdentityKey::public_key_text() const { return encoding::base64_encode(public_); }

std::array<uint8_t, 64> IdentityKey::sign(std::string_view message) const {
  std::array<uint8_t, 64> sig{};
  crypto_sign_detached(sig.data(), nullptr, reinterpret_cast<const uint8_t*>(message.data()), message.size(),
                       secret_.data());
  return sig;
}

IdentityKey generate_identity_key() {
  ensure_sodium();
  std::array<uint8_t, 32> seed{};
  randombytes_buf(seed.data(), seed.size());
  IdentityKey key = IdentityKey::from_seed(seed);
  sodium_memzero(seed.data(), seed.size());
  return key;
}

std::expected<IdentityKey, std::string> load_or_create_identity(const std::filesystem::path& dir) {
  const auto path = dir / kIdentityFileName;
  // A lost race against another creator ends in a re-read of its key; the
  // bound only guards against a file that keeps vanishing under us.
  for (int attempt = 0; attempt < 4; ++attempt) {
    auto read = read_key_file(path);
    if (!read) return std::unexpected(read.error());
    if (read->state == ReadState::Text) {
      auto key = parse_key_text(read->text);
      sodium_memzero(read->text.data(), read->text.size());
      return key;
    }
    if (read->state == ReadState::NotText) return std::unexpected(set_aside_not_text(path));
    if (auto earlier = set_aside_earlier(path)) return std::unexpected(*earlier);

    IdentityKey key = generate_identity_key();
    std::string hex = hex_encode(key.seed());
    auto created = tqv_core::fs::create_file_once(path, hex, tqv_core::fs::Access::Owner);
    sodium_memzero(hex.data(), hex.size());
    if (!created) return std::unexpected(created.error());
    if (*created == tqv_core::fs::CreateOutcome::AlreadyExists) continue;
    TQV_INFO(kTarget, "nowy klucz tozsamosci: {}", key_fingerprint(key.public_key_text()));
    return key;
  }
  return std::unexpected(std::string(kDamaged));
}

std::string hex_encode(std::span<const uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (uint8_t b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

std::string key_fingerprint(std::string_view public_key_text) {
  ensure_sodium();
  auto bytes = encoding::base64_decode(public_key_text).value_or(std::vector<uint8_t>{});
  std::array<uint8_t, crypto_hash_sha256_BYTES> digest{};
  crypto_hash_sha256(digest.data(), bytes.data(), bytes.size());
  return hex_encode(std::span(digest).first(8));
}

}  // namespace tqv_crypto::identity
