// The end-of-session summary: the collector thins the live statistics into a
// bounded time series (one sample per 5 s, aggregated into at most 720
// points), keeps the last connection route and a timeline of events, and
// builds the summary object the viewer and the application get.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace tqv_core::session {

// One JSON object; its keys come out in ascending order.
using SessionSummary = nlohmann::json;

// fps, kbps, rtt_ms, loss_pct, w, h.
inline constexpr std::size_t kSummaryMetrics = 6;
using StatsSample = std::array<std::optional<double>, kSummaryMetrics>;

// A data-channel message cannot be larger with webrtcbin; the summary has to
// fit in one.
inline constexpr std::size_t kSummaryMaxBytes = 65'536;
// Events beyond this many are dropped (and counted).
inline constexpr std::size_t kSummaryMaxEvents = 300;

// Unix milliseconds of the wall clock, 0 before 1970.
std::uint64_t unix_now_ms();

class SummaryCollector {
 public:
  using Instant = std::chrono::steady_clock::time_point;

  SummaryCollector(Instant start, std::uint64_t start_unix_ms);

  // An event stamped with the time since the start.
  void event(Instant now, const std::string& kind, const nlohmann::json& data);
  // An event stamped with its own wall-clock time; the events are re-sorted.
  void event_at(std::uint64_t unix_ms, const std::string& kind, const nlohmann::json& data);
  // The tick's statistics report and the captured display's size.
  void record_sample(Instant now, const nlohmann::json& stats, std::uint32_t src_w, std::uint32_t src_h);
  void set_route(Instant now, const nlohmann::json& route);

  std::size_t points() const { return times_.size(); }
  std::uint64_t bucket_size() const { return bucket_size_; }
  const std::vector<nlohmann::json>& events() const { return events_; }
  std::size_t dropped_events() const { return dropped_events_; }
  const nlohmann::json& route() const { return route_; }

 private:
  friend SessionSummary build_session_summary(SummaryCollector& c, Instant now, const std::string& session_id);

  struct Stream {
    std::string mode, encoder;
    std::uint64_t w = 0, h = 0;
    std::uint32_t src_w = 0, src_h = 0;
    bool operator==(const Stream&) const = default;
  };

  void append_event(nlohmann::json event);
  void flush();
  // Pairs of points become one; the bucket size doubles.
  void halve();
  double since_start(Instant now) const;

  Instant start_;
  std::uint64_t start_unix_ms_;
  std::vector<double> times_;
  std::array<std::vector<std::optional<double>>, kSummaryMetrics> series_;
  std::vector<StatsSample> bucket_;
  double bucket_time_ = 0;
  std::uint64_t bucket_size_ = 1;
  std::optional<Instant> last_sample_;
  std::optional<Stream> stream_;
  nlohmann::json route_ = nullptr;
  std::vector<nlohmann::json> events_;
  std::size_t dropped_events_ = 0;
};

// The summary of a session that was authorised; flushes the collector. Its
// compact text never exceeds kSummaryMaxBytes: the series are halved, then
// the newest events dropped, until it fits.
SessionSummary build_session_summary(SummaryCollector& collector, SummaryCollector::Instant now,
                                     const std::string& session_id);

}  // namespace tqv_core::session
