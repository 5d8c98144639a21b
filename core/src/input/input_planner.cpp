/*
 * Turns each event into an ordered list of actions and leaves the sending to the caller, who must
 * keep that order. The held keys, held buttons and wheel remainder live across calls and are
 * guarded by mutex_. They are updated while planning, before anything is sent, so they describe
 * what was planned. release_all empties them, so its result has to be sent or those keys stay down
 * on the host.
 */
#include "input/input_planner.hpp"

#include <algorithm>

#include "input/key_table.hpp"

namespace tqv_core::input {
namespace {

// Joins the lambdas into one callable. The using line puts their call operators into one overload
// set, from which std::visit picks by event type; an event type that no lambda accepts fails to
// compile.
template <class... F>
struct Overload : F... {
  using F::operator()...;
};
// clang 16 does not deduce an aggregate's arguments by itself.
template <class... F>
Overload(F...) -> Overload<F...>;

// A code without an evdev number adds no action, so a plan can come out empty.
void add_key(std::vector<Action>& out, std::string_view code, bool down) {
  if (auto evdev = evdev_for_dom(code)) out.emplace_back(KeyAction{*evdev, down});
}

// One notch is a press and a release. On the vertical axis, clicks = -2 gives button 4 down, up,
// down, up; 0 gives nothing.
void add_clicks(std::vector<Action>& out, int clicks, uint8_t positive, uint8_t negative) {
  uint8_t button = clicks > 0 ? positive : negative;
  for (int i = 0; i < std::abs(clicks); ++i) {
    out.emplace_back(ButtonAction{button, true});
    out.emplace_back(ButtonAction{button, false});
  }
}

}  // namespace

std::vector<Action> InputPlanner::plan(const platform::InputEvent& event,
                                       const std::optional<platform::DisplayInfo>& display) {
  std::vector<Action> out;
  std::visit(Overload{
                 [&](const platform::MouseMove& m) {
                   if (!display) return;
                   auto p = display_pixel(*display, m.x, m.y);
                   out.emplace_back(PointerTo{p.x, p.y});
                 },
                 [&](const platform::MouseButton& b) {
                   // 0, 1 and 2 become 1, 2 and 3. Higher numbers are capped at 3, so a button
                   // never turns into 4 to 7, which mean the wheel.
                   uint8_t button = static_cast<uint8_t>(std::min<int>(b.button, 2) + 1);
                   {
                     std::lock_guard lock(mutex_);
                     auto it = std::find(held_buttons_.begin(), held_buttons_.end(), button);
                     if (b.down && it == held_buttons_.end()) held_buttons_.push_back(button);
                     if (!b.down && it != held_buttons_.end()) held_buttons_.erase(it);
                   }
                   out.emplace_back(ButtonAction{button, b.down});
                 },
                 [&](const platform::Wheel& w) {
                   WheelClicks c;
                   {
                     std::lock_guard lock(mutex_);
                     c = wheel_.take(w.dx, w.dy);
                   }
                   add_clicks(out, c.y, kButtonWheelDown, kButtonWheelUp);
                   add_clicks(out, c.x, kButtonWheelRight, kButtonWheelLeft);
                 },
                 [&](const platform::Key& k) { plan_key(k, out); },
             },
             event);
  return out;
}

// The caller must already hold mutex_, which is not recursive. A repeated press is stored once and
// an unknown release is ignored, so each code appears at most once, in press order.
void InputPlanner::note_key(const std::string& code, bool down) {
  auto it = std::find(held_keys_.begin(), held_keys_.end(), code);
  if (down && it == held_keys_.end()) held_keys_.push_back(code);
  if (!down && it != held_keys_.end()) held_keys_.erase(it);
}

// Example: KeyC goes down with mods {Control} while ShiftLeft is held. The plan is ShiftLeft up,
// ControlLeft down, KeyC down, ControlLeft up. The borrowed ControlLeft is never noted as held,
// since the same plan lets it go. A release of an ordinary key leaves the modifiers alone.
void InputPlanner::plan_key(const platform::Key& key, std::vector<Action>& out) {
  if (modifier_key_codes(key.code)) {
    {
      std::lock_guard lock(mutex_);
      note_key(key.code, key.down);
    }
    add_key(out, key.code, key.down);
    return;
  }
  std::vector<std::string> missing, stale;
  {
    std::lock_guard lock(mutex_);
    if (key.down) {
      std::vector<std::string> held;
      for (const auto& h : held_keys_)
        if (modifier_key_codes(h)) held.push_back(h);
      // A modifier whose release never came would turn every later key into
      // a shortcut: the viewer's list says which modifiers are down.
      stale = stale_modifiers(key.mods, held);
      for (const auto& s : stale) note_key(s, false);
      // held still lists the stale keys, but they cannot hide a missing modifier: no name in mods
      // belongs to their family.
      missing = missing_modifiers(key.mods, held);
    }
    // Only keys that reach the host count as held.
    if (evdev_for_dom(key.code)) note_key(key.code, key.down);
  }
  for (const auto& s : stale) add_key(out, s, false);
  for (const auto& m : missing) add_key(out, m, true);
  add_key(out, key.code, key.down);
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) add_key(out, *it, false);
}

// Within each group the latest press is released first. The wheel remainder is dropped too, so it
// cannot add to a later session's first scroll.
std::vector<Action> InputPlanner::release_all() {
  std::lock_guard lock(mutex_);
  std::vector<Action> out;
  // Ordinary keys first, then the modifiers, so that nothing is seen as a
  // shortcut on the way out.
  for (auto it = held_keys_.rbegin(); it != held_keys_.rend(); ++it)
    if (!modifier_key_codes(*it)) add_key(out, *it, false);
  for (auto it = held_keys_.rbegin(); it != held_keys_.rend(); ++it)
    if (modifier_key_codes(*it)) add_key(out, *it, false);
  for (auto b : held_buttons_) out.emplace_back(ButtonAction{b, false});
  held_keys_.clear();
  held_buttons_.clear();
  wheel_.reset();
  return out;
}

std::vector<std::string> InputPlanner::held_modifiers() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (const auto& h : held_keys_)
    if (modifier_key_codes(h)) out.push_back(h);
  return out;
}

// A wheel remainder does not count, as no button is down for it.
bool InputPlanner::holds_anything() const {
  std::lock_guard lock(mutex_);
  return !held_keys_.empty() || !held_buttons_.empty();
}

}  // namespace tqv_core::input
