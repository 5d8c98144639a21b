/*
 * Cuts a long text into base64 pieces wrapped in JSON and joins them again at the receiver. A text
 * that fits is sent unchanged, and is_piece tells the two apart by the fixed prefix.
 * PieceAssembler::take accepts pieces strictly in order and holds one message at a time; a piece
 * that breaks the order or the form discards what was gathered.
 */
#include "webrtc/message_pieces.hpp"

#include <glib.h>

#include <nlohmann/json.hpp>

namespace tqv_core::webrtc {

namespace {

constexpr std::string_view kPrefix = R"({"t":"piece",)";
// The envelope around "d" with the longest numbers it can hold.
constexpr std::size_t kEnvelope = 96;

std::string base64(std::string_view bytes) {
  gchar* out = g_base64_encode(reinterpret_cast<const guchar*>(bytes.data()), bytes.size());
  std::string text(out);
  g_free(out);
  return text;
}

bool valid_base64(const std::string& text) {
  if (text.size() % 4 != 0) return false;
  for (std::size_t k = 0; k < text.size(); ++k) {
    const char c = text[k];
    const bool alnum = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (alnum || c == '+' || c == '/') continue;
    // Padding only at the end.
    if (c == '=' && k + 2 >= text.size() && (k + 1 == text.size() || text[k + 1] == '=')) continue;
    return false;
  }
  return true;
}

}  // namespace

std::vector<std::string> split_into_pieces(std::string_view text, std::uint32_t id, std::size_t max_message) {
  if (text.size() <= max_message) return {std::string(text)};
  // At least one base64 group of 4 must fit beside the envelope, otherwise raw would be 0 and the
  // division for count would fail.
  if (max_message < kEnvelope + 4 || text.size() > kMaxAssembledMessage) return {};
  // Four base64 characters carry three bytes. With max_message 1000, raw is 904 / 4 * 3 = 678, and
  // a text of 2000 bytes takes (2000 + 677) / 678 = 3 pieces.
  const std::size_t raw = (max_message - kEnvelope) / 4 * 3;
  const std::size_t count = (text.size() + raw - 1) / raw;
  std::vector<std::string> pieces;
  pieces.reserve(count);
  for (std::size_t k = 0; k < count; ++k) {
    const nlohmann::json piece = {{"t", "piece"}, {"id", id}, {"k", k}, {"n", count},
                                  {"d", base64(text.substr(k * raw, raw))}};
    // nlohmann writes keys sorted: build the text in the order the prefix
    // test expects.
    std::string out(kPrefix);
    out += R"("id":)" + piece["id"].dump() + R"(,"k":)" + piece["k"].dump() + R"(,"n":)" + piece["n"].dump() +
           R"(,"d":)" + piece["d"].dump() + "}";
    pieces.push_back(std::move(out));
  }
  return pieces;
}

bool is_piece(std::string_view message) { return message.starts_with(kPrefix); }

void PieceAssembler::reset() {
  open_ = false;
  next_ = 0;
  count_ = 0;
  buffer_.clear();
  buffer_.shrink_to_fit();
}

PieceAssembler::Result PieceAssembler::take(std::string_view piece) {
  Result result;
  // Parses without exceptions: broken text gives a value that is no object, so number() finds
  // nothing and the piece counts as malformed.
  const auto value = nlohmann::json::parse(piece, nullptr, false);
  const auto number = [&](const char* key) -> std::optional<std::uint64_t> {
    if (!value.is_object() || !value.contains(key) || !value[key].is_number_unsigned()) return std::nullopt;
    return value[key].get<std::uint64_t>();
  };
  const auto id = number("id");
  const auto k = number("k");
  const auto n = number("n");
  const bool formed = id && k && n && *n > 0 && *k < *n && value.contains("d") && value["d"].is_string();
  if (!formed) {
    result.dropped = "a malformed piece";
    reset();
    return result;
  }
  // With n = 1 a single call can return both the reason for the abandoned message and the new
  // message.
  if (*k == 0) {
    // A new message: one left unfinished is given up.
    if (open_) result.dropped = "a message left unfinished";
    reset();
    open_ = true;
    id_ = *id;
    count_ = *n;
  } else if (!open_ || *id != id_ || *k != next_ || *n != count_) {
    result.dropped = "a piece out of turn";
    reset();
    return result;
  }
  const std::string& data = value["d"].get_ref<const std::string&>();
  if (!valid_base64(data)) {
    result.dropped = "a piece that is not base64";
    reset();
    return result;
  }
  // Checked before decoding, so an oversized message is never built up; the size is an upper bound
  // that counts padding as data.
  if (buffer_.size() + data.size() / 4 * 3 > kMaxAssembledMessage) {
    result.dropped = "a message too long";
    reset();
    return result;
  }
  gsize length = 0;
  guchar* bytes = g_base64_decode(data.c_str(), &length);
  buffer_.append(reinterpret_cast<const char*>(bytes), length);
  g_free(bytes);
  next_ = *k + 1;
  if (next_ == count_) {
    // The move comes before reset(), which clears buffer_. Since reset() also closes the message,
    // a repeated last piece of several is out of turn.
    result.message = std::move(buffer_);
    reset();
  }
  return result;
}

}  // namespace tqv_core::webrtc
