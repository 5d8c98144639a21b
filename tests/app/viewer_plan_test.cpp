#include "app/viewer_plan.hpp"

#include <gtest/gtest.h>

#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

using namespace farlin_remote_lib;
using shell::NewWindow;
using shell::ReuseWindow;

namespace {

struct Fixture : ::testing::Test {
  tqv_test::TempDir dir;
  // The trust files follow identity.json, which is in the user's own folder
  // unless TQV_DATA_DIR is set: without it the pins of one run (or of the
  // user) would be seen by the next.
  tqv_test::ScopedEnv env;
  bool data_dir_set = (env.set("TQV_DATA_DIR", dir.path().string()), true);
  std::unique_ptr<AppState> state = std::make_unique<AppState>(dir.path(), config::Config::defaults());
  shell::ViewerTargets open;

  shell::ViewerPlan plan(shell::ViewerRequest r, std::uint16_t n = 4711) {
    auto p = shell::plan_viewer(*state, open, r, false, n);
    EXPECT_TRUE(p) << r.target;
    return p ? *p : shell::ViewerPlan{};
  }
  std::optional<std::string> password(const std::string& label) {
    return state->viewer_passwords.with([&](auto& m) -> std::optional<std::string> {
      auto it = m.find(label);
      return it == m.end() ? std::nullopt : std::optional(it->second);
    });
  }
};

}  // namespace

TEST_F(Fixture, NewWindowGetsLabelAddressTitleAndStoredValues) {
  auto p = plan({"Office-PC", "pw", "  hello  ", "speed"});
  auto& w = std::get<NewWindow>(p);
  EXPECT_EQ(w.label, "viewer-office-pcfl-4711");
  EXPECT_EQ(w.address, "viewer.html?target=office-pc%40fl&q=speed");
  EXPECT_EQ(w.title, "office-pc@fl - Tovana");
  EXPECT_EQ(password(w.label), "pw");
  EXPECT_EQ(state->viewer_messages.copy().at(w.label), "hello");
}

TEST_F(Fixture, BadTargetStoresNothing) {
  auto p = shell::plan_viewer(*state, open, {"12345678", "pw", "m", std::nullopt}, false, 1);
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error(), "err.id_format");
  EXPECT_TRUE(state->viewer_passwords.copy().empty());
  EXPECT_TRUE(state->viewer_messages.copy().empty());
}

TEST_F(Fixture, SameTargetReusesAndReplacesPasswordOnly) {
  open["viewer-123456789-1"] = "123456789";
  auto p = plan({"123 456 789", "second", "ignored", std::nullopt});
  EXPECT_EQ(std::get<ReuseWindow>(p).label, "viewer-123456789-1");
  EXPECT_EQ(password("viewer-123456789-1"), "second");
  EXPECT_TRUE(state->viewer_messages.copy().empty());
  // An empty password is dropped; the stored one stays.
  plan({"123456789", "", std::nullopt, std::nullopt});
  EXPECT_EQ(password("viewer-123456789-1"), "second");
}

TEST_F(Fixture, PinnedAliasOfTheIdReusesItsWindow) {
  ASSERT_EQ(state->trust.alias_check("office-pc@fl", "123456789"), "first");
  open["viewer-office-pcfl-9"] = "office-pc@fl";
  EXPECT_EQ(std::get<ReuseWindow>(plan({"123456789", {}, {}, {}})).label, "viewer-office-pcfl-9");
  open.clear();
  open["viewer-123456789-3"] = "123456789";
  EXPECT_EQ(std::get<ReuseWindow>(plan({"office-pc@fl", {}, {}, {}})).label, "viewer-123456789-3");
}

TEST_F(Fixture, TargetsSharingALabelPrefixAreDifferentWindows) {
  // "abc.d@fl" and "abcd@fl" both sanitise to "viewer-abcdfl-": matching by
  // prefix would hand one target's window (and password) to the other.
  open["viewer-abcdfl-1"] = "abc.d@fl";
  auto p = plan({"abcd@fl", "pw", {}, {}}, 2);
  EXPECT_EQ(std::get<NewWindow>(p).label, "viewer-abcdfl-2");
  EXPECT_EQ(password("viewer-abcdfl-1"), std::nullopt);
  // Nor is a longer id whose label starts with a shorter one's prefix.
  open["viewer-123456789-7"] = "123456789";
  EXPECT_TRUE(std::holds_alternative<NewWindow>(plan({"123456789@fl", {}, {}, {}})));
}

TEST(AcceptWindow, LabelKeepsSafeCharactersAddressEscapes) {
  auto w = shell::accept_window("ab/12?x");
  EXPECT_EQ(w.label, "accept-ab12x");
  EXPECT_EQ(w.address, "accept.html?session=ab%2F12%3Fx");
  EXPECT_EQ(w.title, "Tovana");
}
