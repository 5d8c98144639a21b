/*
 * Feeds a collector with stats reports, events and route changes at made-up times, then checks its
 * state and the session summary built from it. Reports are thinned to samples at least five
 * seconds apart, and neighbouring points are averaged together once the series grows past 720.
 * Events go into a separate list, sorted by time and limited in number. Building the summary
 * rounds the values, adds statistics and keeps the JSON text within a size limit. Times are
 * instants counted from t0, except for events stamped in wall-clock milliseconds, which are placed
 * relative to kStartMs.
 */
#include "session/summary.hpp"

#include <gtest/gtest.h>

#include "records/json_write.hpp"

using namespace tqv_core;
using namespace tqv_core::session;
using namespace std::chrono_literals;
using nlohmann::json;

namespace {

// Lies 500 s past the clock's zero, so an offset measured from zero instead of from the session
// start would show up as 500 s too much.
const SummaryCollector::Instant t0 = SummaryCollector::Instant{} + 500s;
// Wall-clock start in milliseconds. The odd 123 ms shows that started_at is cut to whole seconds.
constexpr std::uint64_t kStartMs = 1'700'000'000'123;

// One report as the collector receives it: loss is a fraction and the bitrate is in bits per
// second, while the summary gives percent and kbps. Tests change or erase single fields
// afterwards.
json stats(double fps, double bitrate = 1'000'000, double w = 1920) {
  return json{{"fps", fps}, {"bitrate", bitrate}, {"rtt_ms", 20.5}, {"loss", 0.0}, {"w", w}, {"h", 1080},
              {"mode", "auto"}, {"encoder", "openh264"}};
}

}  // namespace

// A short session must not end up without samples, so the first report counts without waiting five
// seconds. Rounding shows here too: 29.94 fps becomes 29.9, and 2,345,678 bit/s becomes 2346 kbps.
TEST(SummaryCollector, OneReportMakesOnePointAtOnce) {
  SummaryCollector c(t0, kStartMs);
  c.record_sample(t0 + 1200ms, stats(29.94, 2'345'678), 1920, 1080);
  const auto s = build_session_summary(c, t0 + 3s, "s1");
  EXPECT_EQ(s["sample_every_s"], 5);
  EXPECT_EQ(s["samples"]["t"], json::array({1.2}));
  EXPECT_EQ(s["samples"]["fps"], json::array({29.9}));
  EXPECT_EQ(s["samples"]["kbps"], json::array({2346}));
  EXPECT_EQ(s["samples"]["w"], json::array({1920}));
  EXPECT_EQ(s["stats"]["fps"], (json{{"avg", 29.9}, {"max", 29.9}, {"min", 29.9}, {"p95", 29.9}}));
  EXPECT_EQ(s["started_at"], kStartMs / 1000);
  EXPECT_EQ(s["duration_s"], 3.0);
  EXPECT_EQ(s["session"], "s1");
  // Lists the exact top-level keys in the order they are iterated, so a field added to the summary
  // has to be added here as well.
  std::vector<std::string> keys;
  for (const auto& [k, v] : s.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"duration_s", "events", "route", "sample_every_s", "samples", "session",
                                            "started_at", "stats", "t", "v"}));
  EXPECT_EQ(s["t"], "session_summary");
  EXPECT_EQ(s["v"], 1);
  // The stream event came with the first report.
  ASSERT_EQ(s["events"].size(), 1u);
  EXPECT_EQ(s["events"][0], (json{{"t_s", 1.2}, {"kind", "stream"}, {"w", 1920}, {"h", 1080}, {"src_w", 1920},
                                  {"src_h", 1080}, {"mode", "auto"}, {"encoder", "openh264"}}));
}

TEST(SummaryCollector, SamplesAtLeastFiveWholeSecondsApartAndMetricValues) {
  SummaryCollector c(t0, kStartMs);
  for (int i = 0; i <= 12; ++i) {
    json r = stats(i);
    // Second 5 is one of the sampled ones: 0.01234 is 1.234 percent and is shown as 1.2, while
    // 0.0025 is shown as 0.3.
    r["loss"] = i == 5 ? 0.01234 : 0.0025;
    // Second 10 is sampled too. The missing value becomes null in the series instead of being
    // skipped, which keeps the arrays aligned by index.
    if (i == 10) r.erase("rtt_ms");
    c.record_sample(t0 + std::chrono::seconds(i), r, 1920, 1080);
  }
  const auto s = build_session_summary(c, t0 + 13s, "s1");
  EXPECT_EQ(s["samples"]["t"], json::array({0.0, 5.0, 10.0}));
  EXPECT_EQ(s["samples"]["fps"], json::array({0.0, 5.0, 10.0}));
  EXPECT_EQ(s["samples"]["loss_pct"], json::array({0.3, 1.2, 0.3}));
  EXPECT_EQ(s["samples"]["rtt_ms"], json::array({20.5, 20.5, nullptr}));
  // The clock running backwards takes no sample.
  SummaryCollector back(t0, kStartMs);
  back.record_sample(t0 + 10s, stats(1), 1, 1);
  back.record_sample(t0 + 2s, stats(2), 1, 1);
  EXPECT_EQ(back.points(), 1u);
}

TEST(SummaryCollector, The721stPointHalvesTheSeries) {
  SummaryCollector c(t0, kStartMs);
  auto at = t0;
  for (int i = 0; i < 720; ++i, at += 5s) c.record_sample(at, stats(i % 2 == 0 ? 10 : 20), 1920, 1080);
  EXPECT_EQ(c.points(), 720u);
  c.record_sample(at, stats(30), 1920, 1080);
  at += 5s;
  // The 721 points are averaged in pairs: 360 pairs and one left over make 361. The first pair, 10
  // and 20, gives 15, and a merged point keeps the time of its first sample, so the second one
  // stands at 10 s.
  EXPECT_EQ(c.points(), 361u);
  EXPECT_EQ(c.bucket_size(), 2u);
  auto s = build_session_summary(c, at, "s1");
  EXPECT_EQ(s["sample_every_s"], 10);
  EXPECT_EQ(s["samples"]["t"][0], 0.0);
  EXPECT_EQ(s["samples"]["t"][1], 10.0);
  EXPECT_EQ(s["samples"]["fps"][0], 15.0);
  EXPECT_EQ(s["samples"]["fps"][360], 30.0);  // the odd one out stays alone

  // Two samples now make a point; the next halving comes at 721 again.
  SummaryCollector d(t0, kStartMs);
  at = t0;
  // The first 721 samples leave 361 points, and 718 more at two per point add 359, which makes
  // 720. The two samples after that complete one more point and bring the next halving, to four
  // samples per point.
  for (int i = 0; i < 721 + 2 * 359; ++i, at += 5s) d.record_sample(at, stats(1), 1920, 1080);
  EXPECT_EQ(d.points(), 720u);
  d.record_sample(at, stats(1), 1920, 1080);
  at += 5s;
  d.record_sample(at, stats(1), 1920, 1080);
  EXPECT_EQ(d.points(), 361u);
  EXPECT_EQ(d.bucket_size(), 4u);
}

TEST(SummaryCollector, P95AndMissingMetrics) {
  struct Case {
    int n;
    double p95;
  };
  // The 95th percentile is a value that occurred, at rank 0.95 * n rounded up: 19 of 20, and for
  // 21 values 19.95 becomes 20.
  for (const Case c : {Case{1, 1}, Case{20, 19}, Case{21, 20}}) {
    SummaryCollector col(t0, kStartMs);
    // Values arrive in descending order, so a percentile taken without sorting would come out
    // wrong. The five-second spacing makes each report a sample.
    for (int i = c.n; i >= 1; --i) {
      json r = stats(i);
      r.erase("rtt_ms");
      col.record_sample(t0 + std::chrono::seconds(5 * (c.n - i)), r, 1920, 1080);
    }
    const auto s = build_session_summary(col, t0, "s1");
    EXPECT_EQ(s["stats"]["fps"]["p95"], c.p95) << c.n;
    EXPECT_EQ(s["stats"]["fps"]["min"], 1.0);
    EXPECT_EQ(s["stats"]["fps"]["max"], static_cast<double>(c.n));
    // A metric that was never reported has a null entry, while the width is sampled but gets no
    // statistics at all.
    EXPECT_TRUE(s["stats"]["rtt_ms"].is_null());
    EXPECT_FALSE(s["stats"].contains("w"));
  }
}

TEST(SummaryCollector, StreamEventsAndRouteChanges) {
  SummaryCollector c(t0, kStartMs);
  c.record_sample(t0, stats(0, 0, 0), 1920, 1080);  // w 0: stored, no event
  c.record_sample(t0 + 1s, stats(0, 0, 0), 1920, 1080);
  c.record_sample(t0 + 2s, stats(30), 1920, 1080);
  c.record_sample(t0 + 3s, stats(30), 1920, 1080);
  // The report at 2 s is too close to the first one to be sampled, yet it raises the event, so the
  // stream is checked on unsampled reports too. The same stream at 3 s adds nothing.
  ASSERT_EQ(c.events().size(), 1u);
  EXPECT_EQ(c.events()[0]["t_s"], 2.0);

  const json a{{"local", "host"}, {"relay", false}};
  const json b{{"local", "relay"}, {"relay", true}};
  c.set_route(t0 + 4s, nullptr);
  c.set_route(t0 + 4s, a);  // from null: no event
  c.set_route(t0 + 5s, a);
  c.set_route(t0 + 6s, b);
  c.set_route(t0 + 7s, nullptr);  // back to null keeps b
  ASSERT_EQ(c.events().size(), 2u);
  EXPECT_EQ(c.events()[1], (json{{"t_s", 6.0}, {"kind", "route"}, {"local", "relay"}, {"relay", true}}));
  EXPECT_EQ(c.route(), b);
}

TEST(SummaryCollector, EventsAtTheirOwnTimeAreSortedStably) {
  SummaryCollector c(t0, kStartMs);
  c.event(t0 + 2s, "authorized", json{{"perm", {{"input", true}}}});
  c.event(t0 + 4s, "screen", json{{"id", "all"}});
  c.event(t0 + 4s, "note", json::array({1, 2}));  // not an object: kept without data
  // 4,049 ms after the start becomes 4.0 s and sorts behind the two events already there. The next
  // one lies before the start, so its time is held at 0.0 and it moves to the front although it
  // was added last.
  c.event_at(kStartMs + 4'049, "transfer", json{{"id", 7}, {"kind", "files"}});  // data may replace the kind
  c.event_at(kStartMs - 10'000, "transfer", json{{"id", 1}});
  std::vector<std::string> order;
  for (const auto& e : c.events()) order.push_back(e["kind"].get<std::string>() + "@" + e["t_s"].dump());
  EXPECT_EQ(order, (std::vector<std::string>{"transfer@0.0", "authorized@2.0", "screen@4.0", "note@4.0", "files@4.0"}));
  EXPECT_EQ(c.events()[3], (json{{"t_s", 4.0}, {"kind", "note"}}));
}

TEST(SummaryCollector, ADayWithTenThousandEventsFitsOneDataChannelMessage) {
  SummaryCollector c(t0, kStartMs);
  c.event(t0, "authorized", json{{"perm", {{"input", true}, {"clipboard", true}, {"files", false}}}});
  for (int i = 0; i < 10'000; ++i) {
    // The 400-character notes alone come to about 4 MB, so events have to be dropped.
    c.event(t0 + std::chrono::seconds(i), "reconnect", json{{"note", std::string(400, 'x')}, {"n", i}});
  }
  auto at = t0;
  for (int i = 0; i < 24 * 3600 / 5; ++i, at += 5s) {
    c.record_sample(at, stats(29.7 + (i % 7) * 0.13, 1'234'567 + i, 1920), 1920, 1080);
  }
  EXPECT_EQ(c.events().size(), kSummaryMaxEvents);
  EXPECT_GT(c.dropped_events(), 9'000u);
  const auto s = build_session_summary(c, at, "s1");
  // The limit applies to the compact text, so that is what gets measured, and parsing it back must
  // give the same summary.
  const std::string text = records::to_compact_text(s);
  EXPECT_LE(text.size(), kSummaryMaxBytes);
  EXPECT_GT(text.size(), kSummaryMaxBytes - 1000);  // only what had to go went
  EXPECT_EQ(json::parse(text), s);
  // The oldest event survives although thousands of later ones were dropped.
  EXPECT_EQ(s["events"][0]["kind"], "authorized");
  EXPECT_GT(s["samples"]["t"].size(), 1u);
  // Trimming has to shorten the series together, since a point is read by the same index in each
  // of them.
  EXPECT_EQ(s["samples"]["t"].size(), s["samples"]["fps"].size());
}
