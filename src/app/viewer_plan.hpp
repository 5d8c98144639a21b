// What opening a viewer or an accept window means, decided apart from the
// window system: which open window to reuse, or which label, address and
// title a new one gets, and what the page is to take from the state.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "state/app_state.hpp"

namespace farlin_remote_lib::shell {

// The open viewer windows: label -> the canonical target each was opened
// for. Matching looks at the targets themselves, never at label prefixes:
// the label drops "." and "@", so "abc.d@fl" and "abcd@fl" would share one.
using ViewerTargets = std::map<std::string, std::string>;

struct NewWindow {
  std::string label;
  std::string address;
  std::string title;
  std::string target;
};
struct ReuseWindow {
  std::string label;
};
using ViewerPlan = std::variant<ReuseWindow, NewWindow>;

// A viewer window's inner size and its minimum, in logical pixels.
struct WindowSize {
  int width;
  int height;
};
inline constexpr WindowSize kViewerSize{1280, 800};
inline constexpr WindowSize kViewerMinSize{480, 320};

struct ViewerRequest {
  std::string target;
  std::optional<std::string> password;
  std::optional<std::string> message;
  std::optional<std::string> quality;
};

// Parses the target; picks an open window whose target is the canonical
// one or one that the trust store relates to it; stores a non-empty
// password (and, for a new window, the message) under the label in the
// state. "err.id_format" before anything is stored.
std::expected<ViewerPlan, std::string> plan_viewer(AppState& state, const ViewerTargets& open, const ViewerRequest& req,
                                                   bool no_fit, std::uint16_t random_number);

// Label, address and title of the accept window of a session.
NewWindow accept_window(const std::string& session);

}  // namespace farlin_remote_lib::shell
