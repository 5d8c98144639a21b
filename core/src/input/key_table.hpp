// Keys as the viewer names them (DOM KeyboardEvent.code) and as the host
// presses them: PC set-1 scan codes, and the Linux input (evdev) codes the
// X server's key codes are built from.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tqv_core::input {

struct ScanCode {
  uint16_t code = 0;
  bool extended = false;
  bool operator==(const ScanCode&) const = default;
};

// The set-1 make code of a DOM code; codes are compared exactly. "Pause"
// has no entry (it has no plain make code) and is handled by evdev_for_dom.
std::optional<ScanCode> dom_code_to_scancode(std::string_view code);

// The Linux input event code a set-1 scan code produces on a PC keyboard.
std::optional<uint16_t> scancode_to_evdev(ScanCode scan);

// The evdev code to press for a DOM code, "Pause" included; none for codes
// the table does not know.
std::optional<uint16_t> evdev_for_dom(std::string_view code);

// X servers with the evdev keymap number their keys evdev code + 8.
constexpr uint32_t evdev_to_x_keycode(uint16_t evdev) { return uint32_t{evdev} + 8; }

// Whether the DOM code is one of the ten modifier keys.
bool modifier_key_codes(std::string_view code);

// The key to press for a modifier name of the viewer's list, or none.
std::optional<std::string_view> modifier_code(std::string_view name);

// The modifier keys to press around a key, in `mods` order: those whose
// family (the code without a final "Left"/"Right") no held code begins with.
std::vector<std::string> missing_modifiers(const std::vector<std::string>& mods,
                                           const std::vector<std::string>& held);

// The held modifier keys, in `held` order, whose family no name in `mods`
// stands for: their release was lost, since the viewer says they are up.
// AltRight (AltGr) is never among them.
std::vector<std::string> stale_modifiers(const std::vector<std::string>& mods,
                                         const std::vector<std::string>& held);

}  // namespace tqv_core::input
