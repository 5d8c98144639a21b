// The platform's six clipboard operations over a clipboard package: one
// mutex serialises every call of the process, and package failures become
// the operations' plain answers (none, an empty list, nothing).
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/clipboard_provider.hpp"

namespace tqv_core::platform {

class ClipboardAccess {
 public:
  // Without a provider an in-memory clipboard is made at the first call.
  explicit ClipboardAccess(std::shared_ptr<ClipboardProvider> provider = nullptr);

  std::optional<std::string> text();
  void set_text(const std::string& text);
  std::optional<ClipboardImage> image();
  std::shared_ptr<const ClipboardImage> image_shared();
  void set_image(uint32_t width, uint32_t height, std::span<const uint8_t> rgba);
  void set_image_shared(std::shared_ptr<const ClipboardImage> image);
  std::vector<std::filesystem::path> files();
  void set_files(const std::vector<std::filesystem::path>& paths);
  std::optional<std::uint64_t> foreign_takes();

 private:
  ClipboardProvider& package();  // caller holds mutex_

  std::mutex mutex_;
  std::shared_ptr<ClipboardProvider> provider_;
};

}  // namespace tqv_core::platform
