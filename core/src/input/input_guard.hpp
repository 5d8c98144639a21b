// Decides, per remote input event, whether it may be injected: input that
// would reach one of this program's own windows is withheld, and so is input
// that would reach a window of a more privileged process (root or another
// user), so a viewer can neither approve itself in the accept dialog nor
// drive an administrator's program. A release follows the decision taken for
// its press, so a key or button is never left held down on either side; a
// release whose press was never seen is withheld.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/input_event.hpp"
#include "platform/window_probe.hpp"

namespace tqv_core::input {

struct GuardDecision {
  bool inject = true;
  // "own_window" or "elevated" when withheld, else empty.
  std::string reason;
  std::string description;
  bool operator==(const GuardDecision&) const = default;
};

class InputGuard {
 public:
  using Probe = std::function<platform::WindowProbe()>;

  // The probe is asked only when the decision needs it (not for a release
  // whose press was seen).
  GuardDecision decide(const platform::InputEvent& event, const Probe& probe);

  // The releases of every key and button whose press went through and was
  // not released yet, for the session to inject when it ends or its input
  // permission is withdrawn (keys first, then buttons); forgets all presses.
  std::vector<platform::InputEvent> release_held();

  // Forgets the remembered presses without releasing anything.
  void reset();

 private:
  static GuardDecision from_probe(const platform::WindowProbe& probe);

  std::mutex mutex_;
  // Key codes and button numbers of presses with the decision taken for them.
  std::vector<std::pair<std::string, GuardDecision>> keys_;
  std::vector<std::pair<uint8_t, GuardDecision>> buttons_;
};

}  // namespace tqv_core::input
