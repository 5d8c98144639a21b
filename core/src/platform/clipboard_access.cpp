/*
 * Puts one lock and one way of treating errors in front of a clipboard package. An operation
 * locks, fetches the package and calls it; the content readers turn an error into an empty answer,
 * and of the writers only set_files logs a failure. The lock is held for the whole package call,
 * so a slow one holds up other threads.
 */
#include "platform/clipboard_access.hpp"

#include "log/log.hpp"

namespace tqv_core::platform {

ClipboardAccess::ClipboardAccess(std::shared_ptr<ClipboardProvider> provider) : provider_(std::move(provider)) {}

// The fallback is made under mutex_; otherwise two threads could each make one and a stored value
// would be lost.
ClipboardProvider& ClipboardAccess::package() {
  if (!provider_) provider_ = std::make_shared<MemoryClipboard>();
  return *provider_;
}

std::optional<std::string> ClipboardAccess::text() {
  std::lock_guard lock(mutex_);
  auto r = package().get_text();
  if (!r) return std::nullopt;
  return std::move(*r);
}

void ClipboardAccess::set_text(const std::string& text) {
  std::lock_guard lock(mutex_);
  (void)package().set_text(text);
}

std::optional<ClipboardImage> ClipboardAccess::image() {
  std::lock_guard lock(mutex_);
  auto r = package().get_image();
  if (!r) return std::nullopt;
  return std::move(*r);
}

std::shared_ptr<const ClipboardImage> ClipboardAccess::image_shared() {
  std::lock_guard lock(mutex_);
  auto r = package().get_image_shared();
  if (!r) return nullptr;
  return std::move(*r);
}

// The copy is made before the lock: a large picture's copy would hold up
// every other clipboard call meanwhile.
void ClipboardAccess::set_image(uint32_t width, uint32_t height, std::span<const uint8_t> rgba) {
  // No lock may be held here: set_image_shared takes the same mutex, which is not recursive.
  set_image_shared(
      std::make_shared<const ClipboardImage>(ClipboardImage{width, height, std::vector<uint8_t>(rgba.begin(), rgba.end())}));
}

void ClipboardAccess::set_image_shared(std::shared_ptr<const ClipboardImage> image) {
  std::lock_guard lock(mutex_);
  (void)package().set_image_shared(std::move(image));
}

std::vector<std::filesystem::path> ClipboardAccess::files() {
  std::lock_guard lock(mutex_);
  auto r = package().get_files();
  if (!r) return {};
  return std::move(*r);
}

void ClipboardAccess::set_files(const std::vector<std::filesystem::path>& paths) {
  std::lock_guard lock(mutex_);
  auto r = package().set_files(paths);
  if (!r) TQV_WARN("tqv_core::platform", "schowek: wstawienie plikow: {}", r.error());
}

std::optional<std::uint64_t> ClipboardAccess::foreign_takes() {
  std::lock_guard lock(mutex_);
  return package().foreign_takes();
}

}  // namespace tqv_core::platform
