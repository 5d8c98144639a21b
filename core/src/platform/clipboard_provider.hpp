// The clipboard package behind the platform's six clipboard operations. The
// desktop application provides the real one (its toolkit owns the X
// selection); without it an in-memory clipboard serves.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/clipboard_image.hpp"

namespace tqv_core::platform {

// Each call reports an error when the clipboard is busy, when the kind of
// content asked for is absent or when it cannot be converted.
class ClipboardProvider {
 public:
  virtual ~ClipboardProvider() = default;
  virtual std::expected<std::string, std::string> get_text() = 0;
  virtual std::expected<void, std::string> set_text(const std::string& text) = 0;
  virtual std::expected<ClipboardImage, std::string> get_image() = 0;
  // The same picture, shared: a package that keeps the decoded picture
  // hands it out without a copy.
  virtual std::expected<std::shared_ptr<const ClipboardImage>, std::string> get_image_shared() {
    auto image = get_image();
    if (!image) return std::unexpected(std::move(image.error()));
    return std::make_shared<const ClipboardImage>(std::move(*image));
  }
  virtual std::expected<void, std::string> set_image(const ClipboardImage& image) = 0;
  // The same, handed over: a package that keeps the picture keeps this one.
  virtual std::expected<void, std::string> set_image_shared(std::shared_ptr<const ClipboardImage> image) {
    return set_image(*image);
  }
  virtual std::expected<std::vector<std::filesystem::path>, std::string> get_files() = 0;
  virtual std::expected<void, std::string> set_files(const std::vector<std::filesystem::path>& paths) = 0;
  // How often another program has taken the clipboard so far: copying the
  // same files again is a new copy although the list reads the same. Asked
  // after a read, the count covers the copy that read saw. 0 from a package
  // that cannot tell; none when it cannot tell just now (a count it has at
  // hand might miss the copy that read saw).
  virtual std::optional<std::uint64_t> foreign_takes() { return 0; }
};

// Holds one kind of content at a time, like a real clipboard.
class MemoryClipboard : public ClipboardProvider {
 public:
  std::expected<std::string, std::string> get_text() override;
  std::expected<void, std::string> set_text(const std::string& text) override;
  std::expected<ClipboardImage, std::string> get_image() override;
  std::expected<void, std::string> set_image(const ClipboardImage& image) override;
  std::expected<std::vector<std::filesystem::path>, std::string> get_files() override;
  std::expected<void, std::string> set_files(const std::vector<std::filesystem::path>& paths) override;

 private:
  std::mutex mutex_;
  enum class Kind { Empty, Text, Image, Files } kind_ = Kind::Empty;
  std::string text_;
  ClipboardImage image_;
  std::vector<std::filesystem::path> files_;
};

}  // namespace tqv_core::platform
