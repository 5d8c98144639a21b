/*
 * Thins live session statistics into bounded time series and packs them, with the event timeline
 * and the last route, into one size-limited JSON object. Samples pass from record_sample into a
 * bucket, flush averages a full bucket into one point per metric, and halve merges neighbouring
 * points whenever the series grow too long. build_session_summary flushes what is left, then keeps
 * thinning the collector itself until the text fits, so the collector stays coarser afterwards.
 * Nothing here locks, so calls on one collector must not overlap.
 */
#include "session/summary.hpp"

#include <cmath>
#include <limits>

#include "log/log.hpp"
#include "order/samples.hpp"
#include "order/sorts.hpp"
#include "records/json_write.hpp"
#include "session/quality_report.hpp"

namespace tqv_core::session {

namespace {

constexpr std::string_view kTarget = "tqv_core::session";
// Going over this triggers a halving: the 721st point leaves 361, and each later point then covers
// twice as many samples.
constexpr std::size_t kMaxPoints = 720;
// Halving for size stops here before events are dropped.
constexpr std::size_t kSummaryMinPoints = 45;
// The order must match the sample indices filled in record_sample; the first four names also get
// an entry under "stats".
constexpr std::array<const char*, kSummaryMetrics> kMetricNames = {"fps", "kbps", "rtt_ms", "loss_pct", "w", "h"};

// A missing key, a null or a value of another type gives none, so it becomes a gap in the series
// and not a zero.
std::optional<double> number(const nlohmann::json& obj, const char* key) {
  const auto it = obj.find(key);
  if (it == obj.end() || !it->is_number()) return std::nullopt;
  return it->get<double>();
}

std::uint64_t whole_u64(const nlohmann::json& obj, const char* key) {
  const auto v = number(obj, key);
  // Written as a negated comparison so that NaN also ends up as 0.
  if (!v || !(*v > 0)) return 0;
  // Casting a double of 2^64 or more to a 64-bit integer is undefined, so the value is capped
  // first.
  if (*v >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(*v);
}

std::string text(const nlohmann::json& obj, const char* key) {
  const auto it = obj.find(key);
  return (it != obj.end() && it->is_string()) ? it->get<std::string>() : std::string();
}

// Gaps count neither in the sum nor in the divisor: 10, none and 20 average to 15, not 10.
std::optional<double> mean_of_present(const std::vector<std::optional<double>>& values) {
  double sum = 0;
  std::size_t n = 0;
  for (const auto& v : values) {
    if (v) {
      sum += *v;
      ++n;
    }
  }
  if (n == 0) return std::nullopt;
  return round1(sum / static_cast<double>(n));
}

nlohmann::json optional_number(const std::optional<double>& v) {
  return v ? finite_or_null(*v) : nlohmann::json(nullptr);
}

// Works on points that are already bucket means, so "max" is the highest mean and not the highest
// raw reading, and it flattens further with each halving.
nlohmann::json metric_entry(const std::vector<std::optional<double>>& series) {
  const auto s = order::metric_stats(order::collect_present_samples(series));
  if (!s) return nullptr;
  return nlohmann::json{{"avg", finite_or_null(round1(s->avg))},
                        {"max", finite_or_null(round1(s->max))},
                        {"min", finite_or_null(round1(s->min))},
                        {"p95", finite_or_null(round1(s->p95))}};
}

}  // namespace

std::uint64_t unix_now_ms() {
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // A negative count would wrap to a huge number in the unsigned result.
  return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
}

SummaryCollector::SummaryCollector(Instant start, std::uint64_t start_unix_ms)
    : start_(start), start_unix_ms_(start_unix_ms) {}

double SummaryCollector::since_start(Instant now) const {
  const double s = std::chrono::duration<double>(now - start_).count();
  return s > 0 ? s : 0;
}

void SummaryCollector::append_event(nlohmann::json event) {
  // Once full, the list keeps the events added first and only counts the new ones.
  if (events_.size() >= kSummaryMaxEvents) {
    ++dropped_events_;
    return;
  }
  events_.push_back(std::move(event));
}

namespace {
nlohmann::json make_event(double t_s, const std::string& kind, const nlohmann::json& data) {
  nlohmann::json e = nlohmann::json::object();
  e["t_s"] = t_s;
  e["kind"] = kind;
  if (data.is_object()) {
    // Keys in the data replace "t_s" or "kind" when they share the name; data that is not an
    // object adds nothing.
    for (const auto& [k, v] : data.items()) e[k] = v;
  }
  return e;
}
}  // namespace

void SummaryCollector::event(Instant now, const std::string& kind, const nlohmann::json& data) {
  append_event(make_event(round1(since_start(now)), kind, data));
}

void SummaryCollector::event_at(std::uint64_t unix_ms, const std::string& kind, const nlohmann::json& data) {
  // The comparison guards the unsigned subtraction; a time before the start counts as 0. For
  // example, 12,340 ms rounds to 12.3 s.
  const double ms = unix_ms > start_unix_ms_ ? static_cast<double>(unix_ms - start_unix_ms_) : 0.0;
  const std::size_t before = events_.size();
  append_event(make_event(std::round(ms / 100) / 10, kind, data));
  // A dropped event leaves the size and the order as they were, so only a stored one needs the
  // sort.
  if (events_.size() != before) order::sort_summary_events(events_);
}

void SummaryCollector::record_sample(Instant now, const nlohmann::json& stats, std::uint32_t src_w,
                                     std::uint32_t src_h) {
  Stream s{text(stats, "mode"), text(stats, "encoder"), whole_u64(stats, "w"), whole_u64(stats, "h"), src_w, src_h};
  // Checked ahead of the five-second limit below, so a change between two samples still reaches
  // the timeline. A zero width is remembered without an event, and the next real size then counts
  // as a change.
  if (!stream_ || *stream_ != s) {
    if (s.w != 0) {
      event(now, "stream",
            nlohmann::json{{"w", s.w}, {"h", s.h}, {"src_w", s.src_w}, {"src_h", s.src_h}, {"mode", s.mode},
                           {"encoder", s.encoder}});
    }
    stream_ = s;
  }

  // The cast truncates, so 4.9 s counts as 4 and is skipped; a time earlier than the last sample
  // is skipped too.
  if (last_sample_ &&
      (now < *last_sample_ || std::chrono::duration_cast<std::chrono::seconds>(now - *last_sample_).count() < 5)) {
    return;
  }
  last_sample_ = now;

  StatsSample sample;
  sample[0] = number(stats, "fps");
  if (const auto b = number(stats, "bitrate")) sample[1] = std::round(*b / 1000);
  sample[2] = number(stats, "rtt_ms");
  // A fraction becomes a percentage with one decimal: 0.0123 gives 1.2.
  if (const auto l = number(stats, "loss")) sample[3] = std::round(*l * 1000) / 10;
  sample[4] = static_cast<double>(s.w);
  sample[5] = static_cast<double>(s.h);

  // A point carries the time of its bucket's first sample, not its middle or end.
  if (bucket_.empty()) bucket_time_ = round1(since_start(now));
  bucket_.push_back(sample);
  if (bucket_.size() >= bucket_size_) flush();
}

void SummaryCollector::flush() {
  if (bucket_.empty()) return;
  times_.push_back(bucket_time_);
  for (std::size_t m = 0; m < kSummaryMetrics; ++m) {
    std::vector<std::optional<double>> values;
    values.reserve(bucket_.size());
    for (const auto& s : bucket_) values.push_back(s[m]);
    // A metric without readings still gets an entry, which keeps every series as long as times_
    // and lets one index mean the same moment in all of them.
    series_[m].push_back(mean_of_present(values));
  }
  // Emptied before a possible halving, so the doubled bucket size starts with a fresh bucket.
  bucket_.clear();
  if (times_.size() > kMaxPoints) halve();
}

void SummaryCollector::halve() {
  std::vector<double> times;
  for (std::size_t i = 0; i < times_.size(); i += 2) times.push_back(times_[i]);
  times_ = std::move(times);
  for (auto& series : series_) {
    std::vector<std::optional<double>> halved;
    // With an odd count the last point stays alone: 5 points become 3. Times keep the earlier one
    // of each pair, in step with this.
    for (std::size_t i = 0; i < series.size(); i += 2) {
      std::vector<std::optional<double>> pair{series[i]};
      if (i + 1 < series.size()) pair.push_back(series[i + 1]);
      halved.push_back(mean_of_present(pair));
    }
    series = std::move(halved);
  }
  bucket_size_ *= 2;
}

void SummaryCollector::set_route(Instant now, const nlohmann::json& route) {
  // A null route never erases a known one; the first route is stored without an event, and later
  // changes get one.
  if (route.is_null() || route == route_) return;
  if (!route_.is_null()) event(now, "route", route);
  route_ = route;
}

SessionSummary build_session_summary(SummaryCollector& c, SummaryCollector::Instant now,
                                     const std::string& session_id) {
  // Brings in a bucket that is only partly full, or the session's last samples would be lost.
  c.flush();
  const auto build = [&] {
    nlohmann::json samples = nlohmann::json::object();
    nlohmann::json t = nlohmann::json::array();
    for (const double v : c.times_) t.push_back(finite_or_null(v));
    samples["t"] = std::move(t);
    for (std::size_t m = 0; m < kSummaryMetrics; ++m) {
      nlohmann::json values = nlohmann::json::array();
      for (const auto& v : c.series_[m]) values.push_back(optional_number(v));
      samples[kMetricNames[m]] = std::move(values);
    }
    nlohmann::json stats = nlohmann::json::object();
    for (std::size_t m = 0; m < 4; ++m) stats[kMetricNames[m]] = metric_entry(c.series_[m]);

    SessionSummary out = nlohmann::json::object();
    out["t"] = "session_summary";
    out["v"] = 1;
    out["session"] = session_id;
    out["started_at"] = c.start_unix_ms_ / 1000;
    out["duration_s"] = finite_or_null(round1(c.since_start(now)));
    out["sample_every_s"] = 5 * c.bucket_size_;
    out["stats"] = std::move(stats);
    out["samples"] = std::move(samples);
    out["route"] = c.route_;
    out["events"] = c.events_;
    return out;
  };

  SessionSummary out = build();
  std::size_t size = records::to_compact_text(out).size();
  // Too long for one message: thinner series first (keeping a coarse curve),
  // then the newest events, then the rest of the series.
  const auto halve_until = [&](std::size_t floor) {
    // The floor is tested before halving, so the result may fall below it: 46 points become 23.
    while (size > kSummaryMaxBytes && c.times_.size() > floor) {
      c.halve();
      // build() copies the collector's full event list, so the possibly shortened one is carried
      // over; otherwise events already cut would return.
      nlohmann::json events = std::move(out["events"]);
      out = build();
      out["events"] = std::move(events);
      size = records::to_compact_text(out).size();
    }
  };
  halve_until(kSummaryMinPoints);
  std::size_t cut = 0;
  auto& events = out["events"];
  while (size > kSummaryMaxBytes && !events.empty()) {
    // Subtracts the event's own text and its comma instead of serialising the whole summary for
    // each event; the exact size is measured once the estimate fits.
    const std::size_t one = records::to_compact_text(events.back()).size() + (events.size() > 1 ? 1 : 0);
    events.erase(events.size() - 1);
    size -= std::min(size, one);
    ++cut;
    if (size <= kSummaryMaxBytes) size = records::to_compact_text(out).size();
  }
  halve_until(1);
  if (c.dropped_events_ > 0 || cut > 0) {
    TQV_DEBUG(kTarget, "sesja {}: podsumowanie bez {} zdarzen (limit {} zdarzen i {} bajtow)", session_id,
              c.dropped_events_ + cut, kSummaryMaxEvents, kSummaryMaxBytes);
  }
  return out;
}

}  // namespace tqv_core::session
