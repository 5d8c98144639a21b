// A text message longer than one data-channel message travels as pieces:
//   {"t":"piece","id":7,"k":0,"n":3,"d":"<base64 of the next bytes>"}
// k counts from 0 to n-1; the pieces of one message follow each other on an
// ordered channel, so the receiver keeps one message at a time. The bytes
// are cut anywhere (base64 carries them), so a character split between two
// pieces comes back whole. Both ends know the form; a message that fits in
// one goes as it is, so a peer that never sends long messages never sees a
// piece.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tqv_core::webrtc {

// The most one assembled message may hold; a longer one is dropped.
inline constexpr std::size_t kMaxAssembledMessage = 16 * 1024 * 1024;

// `text` as pieces of at most `max_message` bytes each (their JSON), or
// the text alone when it fits. Empty when `max_message` leaves no room for
// a piece or the text is longer than kMaxAssembledMessage.
std::vector<std::string> split_into_pieces(std::string_view text, std::uint32_t id, std::size_t max_message);

// Whether a message is a piece (of any form the receiver then judges).
bool is_piece(std::string_view message);

class PieceAssembler {
 public:
  struct Result {
    // The whole message once its last piece came.
    std::optional<std::string> message;
    // Set when a message was given up (a piece out of turn, bad base64,
    // too long): the reason, for the log.
    std::optional<std::string> dropped;
  };

  // One piece (is_piece is true for it).
  Result take(std::string_view piece);
  // The bytes held for a message not yet whole.
  std::size_t held() const { return buffer_.size(); }

 private:
  void reset();

  bool open_ = false;
  std::uint64_t id_ = 0;
  std::uint64_t next_ = 0;
  std::uint64_t count_ = 0;
  std::string buffer_;
};

}  // namespace tqv_core::webrtc
