/*
 * Keeps one piece of content in memory, under a mutex. Setting text, an image or files switches
 * the current kind, and a read of another kind then fails even though the older data is still
 * stored. Empty text counts as content, so reading it succeeds.
 */
#include "platform/clipboard_provider.hpp"

namespace tqv_core::platform {

namespace {
std::unexpected<std::string> absent() { return std::unexpected<std::string>("clipboard: no such content"); }
}  // namespace

std::expected<std::string, std::string> MemoryClipboard::get_text() {
  std::lock_guard lock(mutex_);
  if (kind_ != Kind::Text) return absent();
  return text_;
}

std::expected<void, std::string> MemoryClipboard::set_text(const std::string& text) {
  std::lock_guard lock(mutex_);
  kind_ = Kind::Text;
  text_ = text;
  return {};
}

std::expected<ClipboardImage, std::string> MemoryClipboard::get_image() {
  std::lock_guard lock(mutex_);
  if (kind_ != Kind::Image) return absent();
  return image_;
}

std::expected<void, std::string> MemoryClipboard::set_image(const ClipboardImage& image) {
  // RGBA takes four bytes a pixel, so 2x3 needs 24. Starting from size_t keeps the product from
  // wrapping at 32 bits on a 64-bit host. A mismatch leaves the current content untouched.
  if (image.bytes.size() != size_t{4} * image.width * image.height)
    return std::unexpected<std::string>("clipboard: image size does not match its pixels");
  std::lock_guard lock(mutex_);
  kind_ = Kind::Image;
  image_ = image;
  return {};
}

std::expected<std::vector<std::filesystem::path>, std::string> MemoryClipboard::get_files() {
  std::lock_guard lock(mutex_);
  if (kind_ != Kind::Files) return absent();
  return files_;
}

std::expected<void, std::string> MemoryClipboard::set_files(const std::vector<std::filesystem::path>& paths) {
  std::lock_guard lock(mutex_);
  kind_ = Kind::Files;
  files_ = paths;
  return {};
}

}  // namespace tqv_core::platform
