// The quality, wallpaper and event arms and the summary at the end, on the
// running rig.
#include <gtest/gtest.h>

#include "running_rig.hpp"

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
  rig.handle(M::Event{"reconnect", json{{"from", "123"}}});
  rig.handle(M::Authorized{all_perm()});
  rig.handle(M::Recording{true});
  rig.handle(M::SelectDisplay{0});
  rig.control->take();
  rig.f.reported();
  rig.end();
  const auto summaries = of_kind(rig.control->take(), "session_summary");
  ASSERT_EQ(summaries.size(), 1u);
  const json& s = summaries[0];
  EXPECT_EQ(s["session"], "s1");
  std::vector<std::string> kinds;
  for (const auto& e : s["events"]) kinds.push_back(e["kind"]);
  EXPECT_EQ(kinds, (std::vector<std::string>{"reconnect", "authorized", "recording", "screen"}));
  EXPECT_EQ(s["events"][1]["perm"]["diag"], true);
  EXPECT_EQ(s["events"][0]["from"], "123");
  auto reports = rig.f.reported();
  ASSERT_FALSE(reports.empty());
  EXPECT_EQ(std::get<host::SessionEvent::Summary>(reports[0]).summary, s);
}

TEST(QualityArms, NoSummaryForASessionNeverAuthorised) {
  tqv_test::RunningRig rig;
  rig.handle(M::Denied{"rejected"});
  rig.end();
  EXPECT_TRUE(of_kind(rig.control->take(), "session_summary").empty());
  EXPECT_TRUE(rig.f.reported().empty());
}

TEST(QualityArms, TheViewersWallpaperRequestAndItsReleaseAtTheEnd) {
  tqv_test::RunningRig rig;
  rig.handle(M::Authorized{all_perm()});
  rig.control->take();
  rig.handle(M::Wallpaper{true});
  EXPECT_EQ(of_kind(rig.control->take(), "wallpaper"),
            (std::vector<json>{json{{"t", "wallpaper"}, {"hidden", true}, {"auto", false}}}));
  EXPECT_EQ(rig.f.platform->hide_wallpaper_calls(), 1);
  rig.handle(M::Wallpaper{true});  // already hidden: nothing more
  EXPECT_TRUE(of_kind(rig.control->take(), "wallpaper").empty());
  rig.end();
  EXPECT_EQ(rig.f.platform->restore_wallpaper_calls(), 1);
  EXPECT_EQ(wallpaper_holders(), 0u);
}
