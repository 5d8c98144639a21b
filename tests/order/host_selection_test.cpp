/*
 * Checks the selections made from the host's session table and from the remembered computers.
 * Session tests fill a table with entries that differ in one respect each and compare the ids
 * every helper picks; all of the helpers leave the table alone except collect_taken_sessions,
 * which moves entries out. The remembered records go from a loaded list into a map by id, and from
 * there into references or a list, each with its own sort. Where a helper promises no order, the
 * test sorts the result before comparing.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "order/host_selection.hpp"
#include "state/trusted.hpp"

// The session inbox is the session code's type; any complete type serves here.
namespace tqv_core::host {
class SessionInbox {
 public:
  explicit SessionInbox(std::string tag) : tag(std::move(tag)) {}
  std::string tag;
};
}  // namespace tqv_core::host

namespace {

using namespace tqv_core;
using host::SessionEntry;
using records::Perm;
using Clock = std::chrono::steady_clock;
using Ids = std::vector<std::string>;

Ids sorted(Ids v) {
  std::sort(v.begin(), v.end());
  return v;
}

// The parameter order differs from the field order of SessionEntry, so that the rarely set values
// can be left out at the end. Each entry gets an inbox of its own.
host::SessionEntry entry(std::string peer, uint8_t state, std::optional<Clock::time_point> deadline = {},
                         std::optional<Perm> perm = {}, std::optional<std::string> key = {}) {
  return SessionEntry{std::move(peer), std::move(key), perm, state, deadline,
                      std::make_shared<host::SessionInbox>("inbox")};
}

TEST(HostSelection, EmptyTablesYieldNothing) {
  host::SessionTable t;
  EXPECT_TRUE(order::collect_session_ids(t).empty());
  EXPECT_TRUE(order::collect_active_session_ids(t).empty());
  EXPECT_TRUE(order::collect_device_session_ids(t, "d").empty());
  EXPECT_TRUE(order::collect_taken_sessions({"x"}, t).empty());
  EXPECT_TRUE(order::collect_matching_sessions(t, "s", "d").empty());
  EXPECT_TRUE(order::collect_expired_sessions(t, Clock::now()).empty());
  EXPECT_TRUE(order::collect_remembered_map({}).empty());
  EXPECT_TRUE(order::collect_remembered_list({}).empty());
  EXPECT_TRUE(order::collect_trusted({}).empty());
}

TEST(HostSelection, SessionTableSelections) {
  // A fixed point in time instead of the real clock makes the deadlines exact, down to the one
  // nanosecond that separates expired from not expired.
  const auto now = Clock::time_point{} + std::chrono::hours(5);
  const Perm granted{true, true};
  host::SessionTable t;
  t["hello"] = entry("dev", host::kSessionActive, {}, granted, "k0");
  t["old-active"] = entry("dev", host::kSessionActive, {}, granted, "k1");
  t["old-no-perm"] = entry("dev", host::kSessionActive);
  t["waiting"] = entry("dev", host::kSessionWaiting, now);                       // deadline now: expired
  t["waiting-later"] = entry("dev2", host::kSessionWaiting, now + std::chrono::nanoseconds(1));
  // Past its deadline although active: expiry looks at the deadline and not at the state.
  t["overdue-active"] = entry("dev2", host::kSessionActive, now - std::chrono::seconds(1));
  t["other-case"] = entry("DEV", host::kSessionActive);                         // device ids compare exactly

  EXPECT_EQ(sorted(order::collect_session_ids(t)),
            sorted({"hello", "old-active", "old-no-perm", "waiting", "waiting-later", "overdue-active", "other-case"}));
  EXPECT_EQ(sorted(order::collect_active_session_ids(t)),
            sorted({"hello", "old-active", "old-no-perm", "overdue-active", "other-case"}));
  // Selecting by device takes waiting sessions too, unlike the matching below.
  EXPECT_EQ(sorted(order::collect_device_session_ids(t, "dev")), sorted({"hello", "old-active", "old-no-perm", "waiting"}));

  // A match is another active session of the same device. Its permission and key are handed over
  // as they are, also when absent, so the caller can judge them.
  auto matching = order::collect_matching_sessions(t, "hello", "dev");
  std::sort(matching.begin(), matching.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
  ASSERT_EQ(matching.size(), 2u);  // neither the hello session itself nor the waiting one
  EXPECT_EQ(matching[0].id, "old-active");
  EXPECT_EQ(matching[0].perm, granted);
  EXPECT_EQ(matching[0].peer_key, "k1");
  EXPECT_EQ(matching[1].id, "old-no-perm");
  EXPECT_EQ(matching[1].perm, std::nullopt);
  EXPECT_EQ(matching[1].peer_key, std::nullopt);

  auto expired = order::collect_expired_sessions(t, now);
  std::sort(expired.begin(), expired.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
  // A deadline equal to now counts as expired, one nanosecond later does not, and entries without
  // a deadline do not expire.
  ASSERT_EQ(expired.size(), 2u);
  EXPECT_EQ(expired[0].id, "overdue-active");
  // The state comes along with the id, so active and waiting sessions can be told apart after the
  // selection.
  EXPECT_EQ(expired[0].state, host::kSessionActive);
  EXPECT_EQ(expired[1].id, "waiting");
  EXPECT_EQ(expired[1].state, host::kSessionWaiting);

  EXPECT_EQ(t.size(), 7u);  // read-only helpers leave the table alone
}

TEST(HostSelection, TakenSessionsLeaveTheTableInListOrder) {
  host::SessionTable t;
  t["a"] = entry("d", host::kSessionActive);
  t["b"] = entry("d", host::kSessionActive);
  t["c"] = entry("d", host::kSessionWaiting);
  t["a"].inbox = std::make_shared<host::SessionInbox>("inbox a");
  t["b"].inbox = std::make_shared<host::SessionInbox>("inbox b");
  // The unknown id is skipped, and the second "b" finds its entry already gone, so four ids give
  // two results. These follow the list, b before a, and not the table.
  const auto taken = order::collect_taken_sessions({"b", "gone", "a", "b"}, t);
  ASSERT_EQ(taken.size(), 2u);
  EXPECT_EQ(taken[0].first, "b");
  // The tags differ per session, which shows that each id is paired with its own inbox.
  EXPECT_EQ(taken[0].second->tag, "inbox b");
  EXPECT_EQ(taken[1].first, "a");
  EXPECT_EQ(taken[1].second->tag, "inbox a");
  EXPECT_EQ(sorted(order::collect_session_ids(t)), Ids{"c"});
}

TEST(HostSelection, RememberedComputers) {
  using state::Trusted;
  // Two records share the id "9", so five records make four map entries.
  std::vector<Trusted> loaded{
      {"9", "first nine", std::nullopt, Perm{}, 5, std::string("k-old")},
      {"10", "ten", std::string("al"), Perm{true}, 9, std::nullopt},
      {"9", "second nine", std::nullopt, Perm{false, true}, 7, std::string("k-new")},
      {"abcd", "abcd", std::nullopt, Perm{}, 0, std::nullopt},
      {"abc", "abc", std::nullopt, Perm{}, 7, std::nullopt},
  };
  const auto map = order::collect_remembered_map(loaded);
  ASSERT_EQ(map.size(), 4u);
  EXPECT_EQ(map.at("9").name, "second nine");  // the later record stays
  EXPECT_EQ(map.at("9").pub_key, "k-new");

  // The result refers into map, so map must outlive refs and its entries must not be erased
  // meanwhile. Sorting rearranges the references and leaves the records where they are.
  auto refs = order::collect_trusted(map);
  order::sort_trusted(refs);
  Ids ids;
  for (const Trusted& t : refs) ids.push_back(t.from_id);
  // Ids are ordered as text: "10" comes before "9" because '1' is less than '9', and "abc" before
  // the longer "abcd".
  EXPECT_EQ(ids, (Ids{"10", "9", "abc", "abcd"}));
  EXPECT_EQ(&refs[1].get(), &map.at("9"));  // references to the records themselves

  auto list = order::collect_remembered_list(map);
  order::sort_remembered_newest_first(list);
  ASSERT_EQ(list.size(), 4u);
  EXPECT_EQ(list[0], (host::RememberedInfo{"10", "ten", std::string("al"), Perm{true}, 9}));
  // Two records share 7, and their order depends on how the map was walked, so just the time is
  // checked.
  EXPECT_EQ(list[1].since, 7u);
  EXPECT_EQ(list[2].since, 7u);
  EXPECT_EQ(list[3].from_id, "abcd");  // since 0 comes last
}

TEST(HostSelection, NewestFirstIsStable) {
  std::vector<host::RememberedInfo> list{{"a", "", {}, {}, 5}, {"b", "", {}, {}, 9}, {"c", "", {}, {}, 7},
                                         {"d", "", {}, {}, 7}, {"e", "", {}, {}, 0}, {"f", "", {}, {}, 7},
                                         {"g", "", {}, {}, 18446744073709551615ull}};
  // c, d and f share 7 and must keep that order. g holds the largest uint64_t: read as a signed
  // number it would be -1 and land at the end instead of the front.
  order::sort_remembered_newest_first(list);
  Ids ids;
  for (const auto& r : list) ids.push_back(r.from_id);
  EXPECT_EQ(ids, (Ids{"g", "b", "c", "d", "f", "a", "e"}));
}

}  // namespace
