// webrtcbin's statistics as JSON, and the part of them that the connection
// route needs.
#pragma once

#include <gst/gst.h>

#include <nlohmann/json.hpp>

#include "session/sdp.hpp"

namespace tqv_core::webrtc {

// Fields by name; nested structures become objects, enums their nick names.
nlohmann::json structure_to_json(const GstStructure* structure);

// Reads webrtcbin's report ({id: {"type": "local-candidate", ...}, ...}).
// Entries come in the order of their ids (webrtcbin 1.22 swaps the "type" of
// local and remote candidates; the route reads candidates by id, so it does
// not matter there).
session::StatsReport stats_report_from_json(const nlohmann::json& report);

}  // namespace tqv_core::webrtc
