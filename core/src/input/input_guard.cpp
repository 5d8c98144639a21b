/*
 * Remembers each key or button press together with the decision taken for it, so a release is
 * answered from memory and the probe is asked for presses and for events that have no release.
 * Keys and buttons share one template over two small vectors, searched linearly. One mutex guards
 * both tables and stays locked while the probe runs, so a probe must not call back into the same
 * guard.
 */
#include "input/input_guard.hpp"

#include <algorithm>

#include "input/key_table.hpp"

namespace tqv_core::input {
namespace {

template <class V, class K>
auto find_key(V& v, const K& k) {
  return std::find_if(v.begin(), v.end(), [&](const auto& e) { return e.first == k; });
}

template <class V, class K>
GuardDecision remember(V& table, const K& k, bool down, const InputGuard::Probe& probe,
                       GuardDecision (*from_probe)(const platform::WindowProbe&)) {
  auto it = find_key(table, k);
  if (!down) {
    // A release whose press never reached the host has nothing to release.
    if (it == table.end()) return {false, {}, {}};
    // Moved out before the erase, which destroys the stored decision the caller still needs.
    auto d = std::move(it->second);
    table.erase(it);
    return d;
  }
  // Example: KeyA goes down over an ordinary window and is stored with inject true. Its repeat
  // over an elevated window is withheld, but the entry keeps true, so the release is injected.
  auto d = from_probe(probe());
  // A repeated press is judged afresh, but once one press went through, its
  // release must go through too.
  if (it == table.end())
    table.emplace_back(k, d);
  else if (!it->second.inject)
    it->second = d;
  return d;
}

}  // namespace

GuardDecision InputGuard::from_probe(const platform::WindowProbe& probe) {
  switch (probe.kind) {
    case platform::WindowProbe::Kind::Own: return {false, "own_window", probe.description};
    case platform::WindowProbe::Kind::Elevated: return {false, "elevated", probe.description};
    case platform::WindowProbe::Kind::None: break;
  }
  return {};
}

GuardDecision InputGuard::decide(const platform::InputEvent& event, const Probe& probe) {
  std::lock_guard lock(mutex_);
  if (auto* k = std::get_if<platform::Key>(&event)) return remember(keys_, k->code, k->down, probe, &from_probe);
  if (auto* b = std::get_if<platform::MouseButton>(&event))
    return remember(buttons_, b->button, b->down, probe, &from_probe);
  // Moves and wheel amounts have no release, so nothing is remembered for them.
  return from_probe(probe());
}

// A withheld press yields no release, and a second call in a row returns nothing because both
// tables were emptied.
std::vector<platform::InputEvent> InputGuard::release_held() {
  std::lock_guard lock(mutex_);
  std::vector<platform::InputEvent> out;
  // Ordinary keys before modifiers, so that nothing reads as a shortcut.
  for (int modifiers = 0; modifiers < 2; ++modifiers)
    for (auto it = keys_.rbegin(); it != keys_.rend(); ++it)
      if (it->second.inject && modifier_key_codes(it->first) == (modifiers == 1))
        out.emplace_back(platform::Key{it->first, {}, false});
  for (const auto& [button, decision] : buttons_)
    if (decision.inject) out.emplace_back(platform::MouseButton{button, false});
  keys_.clear();
  buttons_.clear();
  return out;
}

void InputGuard::reset() {
  std::lock_guard lock(mutex_);
  keys_.clear();
  buttons_.clear();
}

}  // namespace tqv_core::input
