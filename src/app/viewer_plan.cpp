/*
 * Decides whether a viewer request reuses an open window or gets a new one, and leaves the actual
 * opening to the caller. What the page needs later is put into the shared state under the window's
 * label before the plan is returned.
 */
#include "app/viewer_plan.hpp"

#include <algorithm>

#include "app/shell_text.hpp"

namespace farlin_remote_lib::shell {

std::expected<ViewerPlan, std::string> plan_viewer(AppState& state, const ViewerTargets& open, const ViewerRequest& req,
                                                   bool no_fit, std::uint16_t random_number) {
  auto target = parse_viewer_target(req.target);
  if (!target) return std::unexpected(target.error());
  std::vector<std::string> keys{*target};
  for (auto& k : state.trust.alias_lookup(*target)) keys.push_back(std::move(k));

  auto store = [](Guarded<std::map<std::string, std::string>>& table, const std::string& label, std::string value) {
    table.with([&](auto& m) { m[label] = std::move(value); });
  };
  // The map is ordered by label, so of several matching windows the one with the lowest label is
  // reused.
  for (const auto& [label, open_target] : open) {
    if (std::find(keys.begin(), keys.end(), open_target) == keys.end()) continue;
    if (req.password && !req.password->empty()) store(state.viewer_passwords, label, *req.password);
    return ReuseWindow{label};
  }

  NewWindow w;
  w.target = *target;
  // Number 7 makes "abc.d@fl" into "abc.d@fl-7" before sanitizing, so targets that come out alike
  // still tend to get different labels.
  w.label = sanitize_label("viewer", *target + "-" + std::to_string(random_number));
  if (req.password && !req.password->empty()) store(state.viewer_passwords, w.label, *req.password);
  // When viewer_message yields nothing, no entry is made.
  if (req.message)
    if (auto m = viewer_message(*req.message)) store(state.viewer_messages, w.label, std::move(*m));
  w.address = viewer_address(*target, req.quality, no_fit);
  w.title = viewer_title(*target);
  return w;
}

NewWindow accept_window(const std::string& session) {
  return NewWindow{sanitize_label("accept", session), accept_address(session), std::string(kMainTitle), session};
}

}  // namespace farlin_remote_lib::shell
