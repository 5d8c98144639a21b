/*
 * Checks how browser key codes are turned into scan codes and evdev codes, and how modifier keys
 * are brought in line with what a key event reports. A code goes separately through the scan code
 * lookup and the evdev lookup, and an evdev code can then be turned into an X keycode. For
 * modifiers, the names in an event are compared with the keys held down: one function gives the
 * keys still to be pressed, the other those to be let go. The functions are called without any
 * setup, so the tests can run in any order.
 */
#include <gtest/gtest.h>

#include "input/key_table.hpp"

using namespace tqv_core::input;

TEST(KeyTable, ScanCodesAndEvdevCodes) {
  struct Case {
    const char* code;
    uint16_t scan;
    // Tells apart keys that share a scan code: ControlLeft and ControlRight are both 0x1D, and
    // only this flag separates evdev 29 from 97.
    bool extended;
    uint16_t evdev;
  };
  // Evdev codes from linux/input-event-codes.h.
  const Case cases[] = {
      {"Escape", 0x01, false, 1},       {"Digit0", 0x0B, false, 11},       {"KeyQ", 0x10, false, 16},
      {"KeyC", 0x2E, false, 46},        {"ControlLeft", 0x1D, false, 29},  {"ShiftRight", 0x36, false, 54},
      {"NumpadDecimal", 0x53, false, 83}, {"IntlBackslash", 0x56, false, 86}, {"F12", 0x58, false, 88},
      {"NumpadEqual", 0x59, false, 117}, {"F13", 0x64, false, 183},      {"F20", 0x6B, false, 190},
      {"KanaMode", 0x70, false, 93},    {"IntlYen", 0x7D, false, 124},     {"NumpadComma", 0x7E, false, 121},
      {"ControlRight", 0x1D, true, 97}, {"AltRight", 0x38, true, 100},     {"NumpadEnter", 0x1C, true, 96},
      {"ArrowUp", 0x48, true, 103},     {"Delete", 0x53, true, 111},       {"MetaLeft", 0x5B, true, 125},
      {"OSRight", 0x5C, true, 126},     {"ContextMenu", 0x5D, true, 127},  {"VolumeMute", 0x20, true, 113},
      {"AudioVolumeUp", 0x30, true, 115}, {"MediaTrackPrevious", 0x10, true, 165}, {"PrintScreen", 0x37, true, 99},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    auto scan = dom_code_to_scancode(c.code);
    // Stops before the next line dereferences an empty result.
    ASSERT_TRUE(scan);
    EXPECT_EQ(*scan, (ScanCode{c.scan, c.extended}));
    // An empty optional never equals a number, so a missing entry fails here without a check of
    // its own.
    EXPECT_EQ(evdev_for_dom(c.code), c.evdev);
  }
}

TEST(KeyTable, PauseAndUnknownCodes) {
  EXPECT_FALSE(dom_code_to_scancode("Pause"));
  // Pause has an evdev code but no scan code, so a missing scan code does not mean that the key is
  // unknown.
  EXPECT_EQ(evdev_for_dom("Pause"), 119);  // KEY_PAUSE
  // Codes are matched exactly, including case: KeyC is known, keyc and KEYC are not.
  for (const char* code : {"Lang1", "keyc", "KEYC", "", "Fn"}) {
    SCOPED_TRACE(code);
    EXPECT_FALSE(dom_code_to_scancode(code));
    EXPECT_FALSE(evdev_for_dom(code));
  }
  // X keycodes lie 8 above evdev codes, so 46 becomes 54.
  EXPECT_EQ(evdev_to_x_keycode(46), 54u);
}

TEST(KeyTable, EveryTableEntryHasAnEvdevCode) {
  // A table entry that could not be pressed on X would silently drop keys.
  const char* all[] = {"Minus", "Equal", "Backspace", "Tab", "BracketLeft", "BracketRight", "Enter",
                       "Semicolon", "Quote", "Backquote", "Backslash", "Comma", "Period", "Slash",
                       "NumpadMultiply", "Space", "CapsLock", "F1", "F10", "NumLock", "ScrollLock",
                       "Numpad7", "NumpadSubtract", "NumpadAdd", "Numpad0", "F11", "IntlRo", "Convert",
                       "NonConvert", "MediaTrackNext", "AudioVolumeMute", "MediaPlayPause", "MediaStop",
                       "AudioVolumeDown", "VolumeDown", "VolumeUp", "NumpadDivide", "Home", "PageUp",
                       "ArrowLeft", "ArrowRight", "End", "ArrowDown", "PageDown", "Insert", "MetaRight",
                       "OSLeft"};
  for (const char* code : all) {
    SCOPED_TRACE(code);
    // Only the presence of both codes is checked here; the numbers are compared in the first test.
    EXPECT_TRUE(dom_code_to_scancode(code));
    EXPECT_TRUE(evdev_for_dom(code));
  }
}

TEST(KeyTable, ModifierNamesAndKeys) {
  const std::pair<const char*, const char*> names[] = {
      {"Shift", "ShiftLeft"}, {"Control", "ControlLeft"}, {"Ctrl", "ControlLeft"}, {"Alt", "AltLeft"},
      {"Option", "AltLeft"},  {"AltGraph", "AltRight"},   {"Meta", "MetaLeft"},    {"OS", "MetaLeft"},
      {"Cmd", "MetaLeft"},    {"Command", "MetaLeft"},
  };
  // A name does not say which side was pressed, so it stands for the left key. AltGraph is the
  // exception and gives the right Alt key.
  for (auto [name, code] : names) EXPECT_EQ(modifier_code(name), code) << name;
  for (const char* name : {"Super", "shift", "CONTROL", "Hyper", ""}) EXPECT_FALSE(modifier_code(name)) << name;

  int count = 0;
  for (const char* code : {"ShiftLeft", "ShiftRight", "ControlLeft", "ControlRight", "AltLeft", "AltRight",
                           "MetaLeft", "MetaRight", "OSLeft", "OSRight"}) {
    EXPECT_TRUE(modifier_key_codes(code)) << code;
    ++count;
  }
  EXPECT_EQ(count, 10);
  // Shift is the name of a modifier and not the code of a key, so it is refused here although
  // modifier_code accepts it.
  for (const char* code : {"CapsLock", "ContextMenu", "KeyC", "Shift", "controlleft"})
    EXPECT_FALSE(modifier_key_codes(code)) << code;
}

TEST(KeyTable, MissingModifiers) {
  using V = std::vector<std::string>;
  struct Case {
    V mods, held, expected;
  };
  // A held key of either side satisfies its modifier, so Control with ControlRight held needs
  // nothing. The result follows the order of mods: Alt, Shift, Control with ShiftLeft held gives
  // AltLeft, then ControlLeft. Unknown names such as Super add nothing.
  const Case cases[] = {
      {{"Control"}, {}, {"ControlLeft"}},
      {{"Control"}, {"ControlRight"}, {}},
      {{"Shift", "Super"}, {}, {"ShiftLeft"}},
      {{"Alt", "Shift", "Control"}, {"ShiftLeft"}, {"AltLeft", "ControlLeft"}},
      {{"AltGraph"}, {"AltLeft"}, {}},  // same family: Alt
      {{"Meta"}, {"OSLeft"}, {}},  // the OS keys are the Meta keys (one key, one scan code)
      {{"OS"}, {"MetaRight"}, {}},
      {{}, {"ShiftLeft"}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(missing_modifiers(c.mods, c.held), c.expected);
}

TEST(KeyTable, StaleModifiers) {
  using V = std::vector<std::string>;
  struct Case {
    V mods, held, expected;
  };
  // Here the result follows the order of held: with only Shift reported, MetaLeft, ShiftLeft,
  // AltLeft leaves MetaLeft, then AltLeft. Unknown names excuse no held key, so ShiftLeft is stale
  // under Super and Hyper. AltRight is kept even when no modifier is reported.
  const Case cases[] = {
      {{}, {"ControlLeft"}, {"ControlLeft"}},
      {{"Control"}, {"ControlRight"}, {}},
      {{"Ctrl"}, {"ControlLeft", "ShiftRight"}, {"ShiftRight"}},
      {{"Shift"}, {"MetaLeft", "ShiftLeft", "AltLeft"}, {"MetaLeft", "AltLeft"}},
      {{"Meta"}, {"OSRight"}, {}},
      {{"AltGraph"}, {"AltLeft"}, {}},  // same family: Alt
      {{"Super", "Hyper"}, {"ShiftLeft"}, {"ShiftLeft"}},
      {{}, {"AltRight"}, {}},  // AltGr stays
      {{"Shift"}, {}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(stale_modifiers(c.mods, c.held), c.expected);
}
