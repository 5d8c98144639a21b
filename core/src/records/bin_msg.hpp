// The JSON header frames of the "clip-bin" channel, and the framing of one
// blob: header, binary slices of at most 64 KiB, then blob_end with the
// SHA-256 of the bytes (or blob_abort to give up); blob_ack goes back.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include <sodium.h>

namespace tqv_core::records {

struct BinMsg {
  struct Blob {
    std::uint32_t id = 0;
    std::string kind;  // "image" or "file"; the receiver checks it
    std::uint64_t size = 0;
    std::optional<std::uint32_t> offer;  // files only
    std::optional<std::uint32_t> i;      // files only
  };
  struct BlobEnd {
    std::uint32_t id = 0;
    std::string sha256;  // 64 lower-case hex digits
  };
  struct BlobAbort {
    std::uint32_t id = 0;
  };
  // Viewer to host, for the file blobs of a "files_get" that asked for it:
  // `done` bytes of blob `id` are off the viewer's hands (written, or let go).
  // The host keeps no more than a window of bytes unacknowledged.
  struct BlobAck {
    std::uint32_t id = 0;
    std::uint64_t done = 0;
  };

  using Body = std::variant<Blob, BlobEnd, BlobAbort, BlobAck>;
  Body body;

  static std::expected<BinMsg, std::string> from_str(std::string_view text);
  std::string serialize() const;
};

// Largest binary message of a blob.
inline constexpr std::size_t kBlobChunk = 65536;

// Running SHA-256 of a blob's bytes, finished as lower-case hex.
class Sha256 {
 public:
  Sha256();
  void update(std::span<const std::uint8_t> bytes);
  // The digest of everything fed so far; the hasher starts over afterwards.
  std::string finish_hex();

 private:
  crypto_hash_sha256_state state_;
};

std::string sha256_hex(std::span<const std::uint8_t> bytes);

// Cuts `bytes` into the binary messages of one blob, in order; an empty
// item gives none.
template <typename F>
void for_each_blob_chunk(std::span<const std::uint8_t> bytes, F&& send) {
  for (std::size_t off = 0; off < bytes.size(); off += kBlobChunk) {
    send(bytes.subspan(off, std::min(kBlobChunk, bytes.size() - off)));
  }
}

}  // namespace tqv_core::records
