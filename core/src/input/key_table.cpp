/*
 * Leads a DOM key name to the Linux code to press in two lookups: kKeys gives a set-1 scan code
 * with its extended flag, and scancode_to_evdev turns that pair into an evdev code. evdev_for_dom
 * chains the two. The remaining functions compare modifiers: modifier_code turns a name from the
 * viewer's list into a key, and family drops the side, so that either Shift key answers for
 * "Shift". The tables are constant and the functions keep no state, so they need no lock.
 */
#include "input/key_table.hpp"

#include <array>
#include <span>
#include <utility>

namespace tqv_core::input {
namespace {

// The flag is part of the key's identity: Enter and NumpadEnter are both 0x1C and differ only
// there.
struct Entry {
  std::string_view code;
  uint16_t scan;
  bool extended;
};

// Two names may share a code, as MetaLeft and OSLeft do, but each name should appear once because
// the first match wins. A new extended entry, or a plain one above 0x58, also needs its scan code
// in the evdev tables below; otherwise no evdev code is found and the key press is dropped.
constexpr std::array kKeys = std::to_array<Entry>({
    {"Escape", 0x01, false},
    {"Digit1", 0x02, false}, {"Digit2", 0x03, false}, {"Digit3", 0x04, false}, {"Digit4", 0x05, false},
    {"Digit5", 0x06, false}, {"Digit6", 0x07, false}, {"Digit7", 0x08, false}, {"Digit8", 0x09, false},
    {"Digit9", 0x0A, false}, {"Digit0", 0x0B, false},
    {"Minus", 0x0C, false}, {"Equal", 0x0D, false}, {"Backspace", 0x0E, false}, {"Tab", 0x0F, false},
    {"KeyQ", 0x10, false}, {"KeyW", 0x11, false}, {"KeyE", 0x12, false}, {"KeyR", 0x13, false},
    {"KeyT", 0x14, false}, {"KeyY", 0x15, false}, {"KeyU", 0x16, false}, {"KeyI", 0x17, false},
    {"KeyO", 0x18, false}, {"KeyP", 0x19, false},
    {"BracketLeft", 0x1A, false}, {"BracketRight", 0x1B, false}, {"Enter", 0x1C, false},
    {"ControlLeft", 0x1D, false},
    {"KeyA", 0x1E, false}, {"KeyS", 0x1F, false}, {"KeyD", 0x20, false}, {"KeyF", 0x21, false},
    {"KeyG", 0x22, false}, {"KeyH", 0x23, false}, {"KeyJ", 0x24, false}, {"KeyK", 0x25, false},
    {"KeyL", 0x26, false},
    {"Semicolon", 0x27, false}, {"Quote", 0x28, false}, {"Backquote", 0x29, false},
    {"ShiftLeft", 0x2A, false}, {"Backslash", 0x2B, false},
    {"KeyZ", 0x2C, false}, {"KeyX", 0x2D, false}, {"KeyC", 0x2E, false}, {"KeyV", 0x2F, false},
    {"KeyB", 0x30, false}, {"KeyN", 0x31, false}, {"KeyM", 0x32, false},
    {"Comma", 0x33, false}, {"Period", 0x34, false}, {"Slash", 0x35, false}, {"ShiftRight", 0x36, false},
    {"NumpadMultiply", 0x37, false}, {"AltLeft", 0x38, false}, {"Space", 0x39, false},
    {"CapsLock", 0x3A, false},
    {"F1", 0x3B, false}, {"F2", 0x3C, false}, {"F3", 0x3D, false}, {"F4", 0x3E, false},
    {"F5", 0x3F, false}, {"F6", 0x40, false}, {"F7", 0x41, false}, {"F8", 0x42, false},
    {"F9", 0x43, false}, {"F10", 0x44, false},
    {"NumLock", 0x45, false}, {"ScrollLock", 0x46, false}, {"Numpad7", 0x47, false},
    {"Numpad8", 0x48, false}, {"Numpad9", 0x49, false}, {"NumpadSubtract", 0x4A, false},
    {"Numpad4", 0x4B, false}, {"Numpad5", 0x4C, false}, {"Numpad6", 0x4D, false},
    {"NumpadAdd", 0x4E, false}, {"Numpad1", 0x4F, false}, {"Numpad2", 0x50, false},
    {"Numpad3", 0x51, false}, {"Numpad0", 0x52, false}, {"NumpadDecimal", 0x53, false},
    {"IntlBackslash", 0x56, false}, {"F11", 0x57, false}, {"F12", 0x58, false},
    {"NumpadEqual", 0x59, false},
    {"F13", 0x64, false}, {"F14", 0x65, false}, {"F15", 0x66, false}, {"F16", 0x67, false},
    {"F17", 0x68, false}, {"F18", 0x69, false}, {"F19", 0x6A, false}, {"F20", 0x6B, false},
    {"KanaMode", 0x70, false}, {"IntlRo", 0x73, false}, {"Convert", 0x79, false},
    {"NonConvert", 0x7B, false}, {"IntlYen", 0x7D, false}, {"NumpadComma", 0x7E, false},
    // Extended keys (E0 prefix).
    {"MediaTrackPrevious", 0x10, true}, {"MediaTrackNext", 0x19, true}, {"NumpadEnter", 0x1C, true},
    {"ControlRight", 0x1D, true}, {"AudioVolumeMute", 0x20, true}, {"VolumeMute", 0x20, true},
    {"MediaPlayPause", 0x22, true}, {"MediaStop", 0x24, true}, {"AudioVolumeDown", 0x2E, true},
    {"VolumeDown", 0x2E, true}, {"AudioVolumeUp", 0x30, true}, {"VolumeUp", 0x30, true},
    {"NumpadDivide", 0x35, true}, {"PrintScreen", 0x37, true}, {"AltRight", 0x38, true},
    {"Home", 0x47, true}, {"ArrowUp", 0x48, true}, {"PageUp", 0x49, true},
    {"ArrowLeft", 0x4B, true}, {"ArrowRight", 0x4D, true},
    {"End", 0x4F, true}, {"ArrowDown", 0x50, true}, {"PageDown", 0x51, true},
    {"Insert", 0x52, true}, {"Delete", 0x53, true},
    {"MetaLeft", 0x5B, true}, {"OSLeft", 0x5B, true}, {"MetaRight", 0x5C, true}, {"OSRight", 0x5C, true},
    {"ContextMenu", 0x5D, true},
});

// Set-1 codes whose evdev code differs from the scan code itself (the plain
// codes 0x01..0x58 are numbered alike in both).
constexpr std::array kPlainEvdev = std::to_array<std::pair<uint16_t, uint16_t>>({
    {0x59, 117},  // KEY_KPEQUAL
    {0x64, 183}, {0x65, 184}, {0x66, 185}, {0x67, 186},  // KEY_F13..
    {0x68, 187}, {0x69, 188}, {0x6A, 189}, {0x6B, 190},  // ..KEY_F20
    {0x70, 93},   // KEY_KATAKANAHIRAGANA
    {0x73, 89},   // KEY_RO
    {0x79, 92},   // KEY_HENKAN
    {0x7B, 94},   // KEY_MUHENKAN
    {0x7D, 124},  // KEY_YEN
    {0x7E, 121},  // KEY_KPCOMMA
});

// Extended codes have no rule to fall back on, so each extended scan code used in kKeys is listed
// here. Names that share a scan code share its line.
constexpr std::array kExtendedEvdev = std::to_array<std::pair<uint16_t, uint16_t>>({
    {0x10, 165},  // KEY_PREVIOUSSONG
    {0x19, 163},  // KEY_NEXTSONG
    {0x1C, 96},   // KEY_KPENTER
    {0x1D, 97},   // KEY_RIGHTCTRL
    {0x20, 113},  // KEY_MUTE
    {0x22, 164},  // KEY_PLAYPAUSE
    {0x24, 166},  // KEY_STOPCD
    {0x2E, 114},  // KEY_VOLUMEDOWN
    {0x30, 115},  // KEY_VOLUMEUP
    {0x35, 98},   // KEY_KPSLASH
    {0x37, 99},   // KEY_SYSRQ
    {0x38, 100},  // KEY_RIGHTALT
    {0x47, 102},  // KEY_HOME
    {0x48, 103},  // KEY_UP
    {0x49, 104},  // KEY_PAGEUP
    {0x4B, 105},  // KEY_LEFT
    {0x4D, 106},  // KEY_RIGHT
    {0x4F, 107},  // KEY_END
    {0x50, 108},  // KEY_DOWN
    {0x51, 109},  // KEY_PAGEDOWN
    {0x52, 110},  // KEY_INSERT
    {0x53, 111},  // KEY_DELETE
    {0x5B, 125},  // KEY_LEFTMETA
    {0x5C, 126},  // KEY_RIGHTMETA
    {0x5D, 127},  // KEY_COMPOSE
});

constexpr uint16_t kEvdevPause = 119;

// Each of these names is in kKeys as well. The planner relies on that: it records a modifier as
// held without first checking that it has an evdev code.
constexpr std::array<std::string_view, 10> kModifierKeys = {
    "ShiftLeft", "ShiftRight", "ControlLeft", "ControlRight", "AltLeft",
    "AltRight",  "MetaLeft",   "MetaRight",   "OSLeft",       "OSRight"};

// ShiftLeft gives Shift, ControlRight gives Control and OSLeft gives Meta. A code with neither
// ending comes back unchanged. The result can point into the argument's characters, so it must not
// outlive them.
std::string_view family(std::string_view code) {
  if (code.ends_with("Left")) code = code.substr(0, code.size() - 4);
  else if (code.ends_with("Right")) code = code.substr(0, code.size() - 5);
  // The OS keys are the Meta keys under their older name (the same key).
  if (code == "OS") return "Meta";
  return code;
}

}  // namespace

std::optional<ScanCode> dom_code_to_scancode(std::string_view code) {
  for (const auto& e : kKeys) {
    if (e.code == code) return ScanCode{e.scan, e.extended};
  }
  return std::nullopt;
}

// Exceptions come first, then the range where both numberings agree. Plain 0x1E (KeyA) is in no
// table and gives 30, plain 0x59 gives 117 from the table, and plain 0x54 gives none.
std::optional<uint16_t> scancode_to_evdev(ScanCode scan) {
  std::span<const std::pair<uint16_t, uint16_t>> table = kPlainEvdev;
  if (scan.extended) table = kExtendedEvdev;
  for (const auto& [from, to] : table) {
    if (from == scan.code) return to;
  }
  // Keeps an unlisted extended code from reaching the rule below, which would press the plain key
  // of the same number.
  if (scan.extended) return std::nullopt;
  if (!scan.extended && scan.code >= 0x01 && scan.code <= 0x58 && scan.code != 0x54 && scan.code != 0x55)
    return scan.code;
  return std::nullopt;
}

// "KeyA" goes through plain 0x1E to 30, "ArrowUp" through extended 0x48 to 103, and "Pause" skips
// the scan codes and gives 119.
std::optional<uint16_t> evdev_for_dom(std::string_view code) {
  if (auto scan = dom_code_to_scancode(code)) return scancode_to_evdev(*scan);
  if (code == "Pause") return kEvdevPause;
  return std::nullopt;
}

// Takes key codes, not modifier names: "ShiftLeft" is true, "Shift" is false.
bool modifier_key_codes(std::string_view code) {
  for (auto m : kModifierKeys) {
    if (m == code) return true;
  }
  return false;
}

// Most names do not tell the side, so the left key stands for them; AltGraph is the right Alt.
// Matching is exact, and other names, such as "CapsLock", give none.
std::optional<std::string_view> modifier_code(std::string_view name) {
  if (name == "Shift") return "ShiftLeft";
  if (name == "Control" || name == "Ctrl") return "ControlLeft";
  if (name == "Alt" || name == "Option") return "AltLeft";
  if (name == "AltGraph") return "AltRight";
  if (name == "Meta" || name == "OS" || name == "Cmd" || name == "Command") return "MetaLeft";
  return std::nullopt;
}

// Example: mods {Control, Shift} with ControlRight held gives {ShiftLeft}, because the right
// Control already covers its family. Names without a key are skipped, and an empty mods list asks
// for nothing.
std::vector<std::string> missing_modifiers(const std::vector<std::string>& mods,
                                           const std::vector<std::string>& held) {
  std::vector<std::string> out;
  for (const auto& name : mods) {
    auto code = modifier_code(name);
    if (!code) continue;
    auto fam = family(*code);
    bool have = false;
    for (const auto& h : held) {
      if (family(h) == fam) have = true;
    }
    if (!have) out.emplace_back(*code);
  }
  return out;
}

// Example: mods {Shift} with ShiftRight, ControlLeft and AltRight held gives {ControlLeft}:
// ShiftRight is covered by its family and AltRight is exempt. With empty mods, every held modifier
// except AltRight is stale.
std::vector<std::string> stale_modifiers(const std::vector<std::string>& mods,
                                         const std::vector<std::string>& held) {
  std::vector<std::string> out;
  for (const auto& h : held) {
    // The right Alt is AltGr on many layouts, and browsers do not always
    // list it (Chromium on X11 reports neither Alt nor AltGraph for it):
    // letting it go would break every character typed with it.
    if (h == "AltRight") continue;
    const std::string_view fam = family(h);
    bool named = false;
    for (const auto& name : mods) {
      auto code = modifier_code(name);
      if (code && family(*code) == fam) named = true;
    }
    if (!named) out.push_back(h);
  }
  return out;
}

}  // namespace tqv_core::input
