/*
 * Filters outside text down to a small character set and adds a hash where filtering would lose
 * the difference between two ids.
 */
#include "order/text_helpers.hpp"

#include <sodium.h>

namespace tqv_core::order {
namespace {

bool kept(char c) {
  return c == '-' || (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// Long enough for a readable hint of the id, short enough for a file name.
constexpr std::size_t kMaxKeptPrefix = 64;
// Half of the 32-byte digest, so a suffixed name has at most 64 + 1 + 32 = 97 characters.
constexpr std::size_t kSuffixBytes = 16;

}  // namespace

std::string keep_alnum_dash(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    if (kept(c)) out.push_back(c);
  }
  return out;
}

std::string clip_folder_name(std::string_view session_id) {
  std::string name = keep_alnum_dash(session_id);
  // Filtering can only shorten, so equal length proves that nothing was dropped.
  if (!name.empty() && name.size() == session_id.size()) return name;
  if (name.size() > kMaxKeptPrefix) name.resize(kMaxKeptPrefix);
  unsigned char digest[crypto_hash_sha256_BYTES];
  // Hashes the original id, not the kept part: "a/b" and "a.b" both keep "ab" and differ only in
  // this suffix.
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(session_id.data()), session_id.size());
  static constexpr char kHex[] = "0123456789abcdef";
  name.push_back('_');
  for (std::size_t i = 0; i < kSuffixBytes; ++i) {
    name.push_back(kHex[digest[i] >> 4]);
    name.push_back(kHex[digest[i] & 0xF]);
  }
  return name;
}

}  // namespace tqv_core::order
