/*
 * Turns a JSON line into calls on the platform's clipboard and builds the JSON to print back. The
 * entry point at the end picks by "t": a set checks its input fully before it touches the
 * platform, so a refused line leaves the clipboard as it was. A get reads text, files and image in
 * turn and reports what is absent as null or an empty array.
 */
#include "clipboard_lines.hpp"

#include <filesystem>
#include <string>
#include <vector>

#include "encoding/base64.hpp"
#include "records/bin_msg.hpp"

namespace tqv_test {

namespace {

using nlohmann::json;

json failed(std::string text) { return {{"t", "clipboard_error"}, {"error", std::move(text)}}; }

// The page's btoa gives padded standard base64; the decoder wants it bare.
std::expected<std::vector<std::uint8_t>, std::string> decode_rgba(std::string text) {
  while (!text.empty() && text.back() == '=') text.pop_back();
  return tqv_crypto::encoding::base64_decode(text, tqv_crypto::encoding::Alphabet::Standard);
}

// The first key found decides, in the order text, files, image; with both text and image, the
// image is ignored. Nullopt means the set went through.
std::optional<json> set(tqv_core::platform::Platform& platform, const json& msg) {
  if (msg.contains("text")) {
    if (!msg["text"].is_string()) return failed("text: not a string");
    platform.set_clipboard_text(msg["text"].get<std::string>());
    return std::nullopt;
  }
  if (msg.contains("files")) {
    if (!msg["files"].is_array()) return failed("files: not an array");
    std::vector<std::filesystem::path> paths;
    for (const auto& p : msg["files"]) {
      if (!p.is_string() || !std::filesystem::path(p.get<std::string>()).is_absolute())
        return failed("files: not an absolute path: " + p.dump());
      paths.emplace_back(p.get<std::string>());
    }
    platform.set_clipboard_files(paths);
    return std::nullopt;
  }
  if (msg.contains("image")) {
    const auto& img = msg["image"];
    // A missing key reads as null here and fails the type test, so the get calls below find the
    // types they need.
    if (!img.is_object() || !img.value("w", json()).is_number_unsigned() || !img.value("h", json()).is_number_unsigned() ||
        !img.value("rgba", json()).is_string())
      return failed("image: needs w, h and rgba");
    const auto w = img["w"].get<std::uint32_t>();
    const auto h = img["h"].get<std::uint32_t>();
    auto rgba = decode_rgba(img["rgba"].get<std::string>());
    if (!rgba) return failed("image: rgba: " + rgba.error());
    // Widened before multiplying: in 32 bits, 65536 x 65536 would wrap to 0 and match empty data.
    // A 2 x 3 image needs 24 bytes.
    if (rgba->size() != static_cast<std::size_t>(w) * h * 4) return failed("image: rgba is not 4 * w * h bytes");
    platform.set_clipboard_image(w, h, *rgba);
    return std::nullopt;
  }
  return failed("clipboard_set: needs text, files or image");
}

json get(tqv_core::platform::Platform& platform) {
  json out = {{"t", "clipboard"}};
  const auto text = platform.clipboard_text();
  out["text"] = text ? json(*text) : json(nullptr);
  json files = json::array();
  for (const auto& p : platform.clipboard_files()) files.push_back(p.string());
  out["files"] = std::move(files);
  const auto image = platform.clipboard_image();
  // The digest covers the pixel bytes alone, so width and height are given beside it to tell 2 x 3
  // from 3 x 2.
  out["image"] = image ? json{{"w", image->width}, {"h", image->height},
                              {"rgba_sha256", tqv_core::records::sha256_hex(image->bytes)}}
                       : json(nullptr);
  return out;
}

}  // namespace

std::optional<json> clipboard_line(tqv_core::platform::Platform& platform, const json& msg) {
  const std::string t = msg.value("t", "");
  if (t == "clipboard_set") return set(platform, msg);
  if (t == "clipboard_get") return get(platform);
  return std::nullopt;
}

}  // namespace tqv_test
