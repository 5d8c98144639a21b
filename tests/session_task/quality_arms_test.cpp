// The quality, wallpaper and event arms and the summary at the end, on the
// running rig.
#include <gtest/gtest.h>

#include "running_rig.hpp"
#include "support/log_capture.hpp"

using namespace tqv_core;
using namespace tqv_core::session;
using M = SessionMsg;
using nlohmann::json;

namespace {

records::Perm all_perm() {
  records::Perm p;
  p.input = p.clipboard = p.files = p.files_from_host = p.audio = p.restart = p.diag = p.recording = true;
  return p;
}

// Keeps the order of sending. The empty default lets a message without "t" be passed over, where
// m["t"] on a const json would be undefined behaviour.
std::vector<json> of_kind(const std::vector<json>& sent, const std::string& t) {
  std::vector<json> out;
  for (const auto& m : sent) {
    if (m.value("t", "") == t) out.push_back(m);
  }
  return out;
}

}  // namespace

TEST(QualityArms, AnAuthorisedSessionEndsWithItsSummaryToTheViewerAndTheHost) {
  tqv_test::RunningRig rig;
  // Handled before the authorization and still expected as the first event of the summary, so the
  // list also covers what came earlier.
  rig.handle(M::Event{"reconnect", json{{"from", "123"}}});
  rig.handle(M::Authorized{all_perm()});
  rig.handle(M::Recording{true});
  rig.handle(M::SelectDisplay{0});
  // Both queues are emptied by reading them. Without these two lines, older messages would mix
  // with those of the end, and reports[0] below could be something other than the summary.
  rig.control->take();
  rig.f.reported();
  rig.end();
  const auto summaries = of_kind(rig.control->take(), "session_summary");
  ASSERT_EQ(summaries.size(), 1u);
  const json& s = summaries[0];
  EXPECT_EQ(s["session"], "s1");
  std::vector<std::string> kinds;
  // The order is the order of handling; the display selection is listed under the kind "screen".
  for (const auto& e : s["events"]) kinds.push_back(e["kind"]);
  EXPECT_EQ(kinds, (std::vector<std::string>{"reconnect", "authorized", "recording", "screen"}));
  EXPECT_EQ(s["events"][1]["perm"]["diag"], true);
  // The fields given with an event sit beside its "kind", not in an object of their own.
  EXPECT_EQ(s["events"][0]["from"], "123");
  auto reports = rig.f.reported();
  ASSERT_FALSE(reports.empty());
  // The host gets the same JSON as the viewer, and as its first report; std::get throws if another
  // kind of report comes before it.
  EXPECT_EQ(std::get<host::SessionEvent::Summary>(reports[0]).summary, s);
}

TEST(QualityArms, TransferStatesStillQueuedJoinTheSummaryOnce) {
  tqv_test::RunningRig rig;
  // The clipboard session reports into a queue of its own here, apart from the one that
  // rig.f.reported() reads.
  auto [etx, erx] = async::make_queue<host::SessionEvent>();
  rig.f.shared->clip = clip::ClipSession::create("s1", rig.f.platform, rig.f.shared->perm, etx,
                                                 clip::ClipRuntime{rig.rt.blocking, rig.f.clock});
  rig.handle(M::Authorized{all_perm()});
  const clip::FileSizes files{{"a.txt", 5}};
  // Appended straight to the clipboard session, with no message handled before the end, so the end
  // itself has to collect both records.
  rig.f.shared->clip->append_record(7, "to_host", "start", &files, 5, 0);
  rig.f.shared->clip->append_record(7, "to_host", "done", nullptr, 5, 5);
  rig.control->take();
  rig.end();
  const auto summaries = of_kind(rig.control->take(), "session_summary");
  ASSERT_EQ(summaries.size(), 1u);
  std::vector<json> transfers;
  // The authorization is in the same list, hence the filter by kind.
  for (const auto& e : summaries[0]["events"]) {
    if (e["kind"] == "transfer") transfers.push_back(e);
  }
  ASSERT_EQ(transfers.size(), 2u);
  EXPECT_EQ(transfers[0]["state"], "start");
  EXPECT_EQ(transfers[0]["dir"], "to_host");
  EXPECT_EQ(transfers[0]["id"], 7);
  // Each file is a [name, size] pair: a.txt with 5 bytes becomes ["a.txt",5].
  EXPECT_EQ(transfers[0]["files"], json::parse(R"([["a.txt",5]])"));
  EXPECT_EQ(transfers[1]["state"], "done");
  EXPECT_EQ(transfers[1]["done"], 5);
  EXPECT_TRUE(transfers[1]["t_s"].is_number());
  // Taken, not copied: the queue is empty afterwards.
  EXPECT_TRUE(rig.f.shared->clip->take_events().empty());
}

TEST(QualityArms, NoSummaryForASessionNeverAuthorised) {
  tqv_test::RunningRig rig;
  rig.handle(M::Denied{"rejected"});
  rig.end();
  EXPECT_TRUE(of_kind(rig.control->take(), "session_summary").empty());
  // The host is told nothing either, not even of the refusal.
  EXPECT_TRUE(rig.f.reported().empty());
}

TEST(QualityArms, TheViewersWallpaperRequestAndItsReleaseAtTheEnd) {
  tqv_test::RunningRig rig;
  rig.handle(M::Authorized{all_perm()});
  rig.control->take();
  rig.handle(M::Wallpaper{true});
  // Comparing the whole vector also proves that one request gives exactly one notice.
  EXPECT_EQ(of_kind(rig.control->take(), "wallpaper"),
            (std::vector<json>{json{{"t", "wallpaper"}, {"hidden", true}, {"auto", false}}}));
  EXPECT_EQ(rig.f.platform->hide_wallpaper_calls(), 1);
  rig.handle(M::Wallpaper{true});  // already hidden: nothing more
  EXPECT_TRUE(of_kind(rig.control->take(), "wallpaper").empty());
  rig.end();
  // Two requests but one hide, so one restore is due.
  EXPECT_EQ(rig.f.platform->restore_wallpaper_calls(), 1);
  EXPECT_EQ(wallpaper_holders(), 0u);
  // The host service hears both changes, the restore at the end included.
  std::vector<bool> hidden;
  // Nothing was drained before, so other reports are in here too and are skipped. The repeated
  // request adds no second true.
  for (const auto& r : rig.f.reported()) {
    if (const auto* w = std::get_if<host::SessionEvent::Wallpaper>(&r)) hidden.push_back(w->hidden);
  }
  EXPECT_EQ(hidden, (std::vector<bool>{true, false}));
}

TEST(QualityArms, ASessionThatHasEndedNoLongerActsOnWhatItsViewerAskedBefore) {
  tqv_test::LogCapture logs;
  tqv_test::RunningRig rig;
  rig.handle(M::Authorized{all_perm()});
  rig.control->take();
  // The end was reported (the channel closed, say); the host's close is
  // still behind what the viewer sent before it.
  rig.f.shared->ended = true;
  rig.handle(M::Wallpaper{true});
  // A quality change is looked for in the log below, since its absence there shows that the
  // request was dropped.
  rig.handle(M::Quality{Request{records::QualityMode::Speed, std::nullopt, std::nullopt, std::nullopt}});
  EXPECT_EQ(rig.f.platform->hide_wallpaper_calls(), 0);
  EXPECT_TRUE(of_kind(rig.control->take(), "wallpaper").empty());
  EXPECT_EQ(logs.count("tryb jakosci"), 0u);
  // Close still counts after the end mark: handle answers true, so the mark must not make it drop
  // every message.
  EXPECT_TRUE(rig.handle(M::Close{}));
}
