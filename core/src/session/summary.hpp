// The end-of-session summary, as far as its ordering and statistics helpers
// read it. The session code grows it with the rest of the summary.
#pragma once

#include <vector>

#include <nlohmann/json.hpp>

namespace tqv_core::session {

struct SessionSummary {
  // Each event an object with "t_s" (seconds since the session started,
  // rounded to a tenth) and "kind" beside keys of its own. Events of now are
  // appended as they come; after appending events with earlier times of
  // their own the list is put back in order with order::sort_summary_events.
  std::vector<nlohmann::json> events;
};

}  // namespace tqv_core::session
