// The live statistics report sent to the viewer on every tick: rates of the
// last interval from two snapshots of the pump's counters, the network
// figures of the estimate, the targets and mode, and a one-word grade.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "media/pump_shared.hpp"
#include "session/quality.hpp"

namespace tqv_core::session {

// round(x * 10) / 10 and round(x * 1000) / 1000, halves away from zero.
double round1(double x);
double round3(double x);
// A number, or null when not finite.
nlohmann::json finite_or_null(double x);

// "good", "fair" or "poor".
std::string_view quality_grade(const BitrateEstimate& estimate, const QualityState& quality);

// The "stats" object; its keys come out in ascending order. `elapsed` is the
// time since the previous snapshot in seconds (at least 0.001).
nlohmann::json quality_report(const media::PumpStats& current, const media::PumpStats& previous, double elapsed,
                              const EncoderTargets& targets, const BitrateEstimate& estimate,
                              const QualityState& quality, std::uint8_t profile);

}  // namespace tqv_core::session
