/*
 * Checks the state the updater keeps for the whole process and the texts built around it: JSON for
 * the pages, the notice, the lines of update.log and the check interval. The fixture resets the
 * shared cells and points TQV_DATA_DIR at a temporary folder before each of its tests, so that
 * none sees another's values. Calls go through a RecordingApp, which keeps the emitted events and
 * supplies the clock, while log lines are read back from disk and from a log capture. Tests of
 * pure functions do without the fixture and compare tables of input and output.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <cmath>
#include <limits>

#include "recording_app.hpp"
#include "support/log_capture.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "updater/cells.hpp"
#include "updater/interval.hpp"
#include "updater/outcome.hpp"
#include "updater/update_log.hpp"

namespace upd = farlin_remote_lib::updater;
using tqv_test::RecordingApp;

namespace {

class UpdaterCells : public ::testing::Test {
 protected:
  // The cells outlive a test, so without the reset the checks for the initial "unknown" status and
  // the missing notice would depend on the order of the tests.
  void SetUp() override {
    upd::reset_cells_for_tests();
    env.set("TQV_DATA_DIR", dir.path().string());
  }
  // One test lowers the level to Warn. The level is global, so it is raised again here, even after
  // a failed assertion, or later tests would miss their info records.
  void TearDown() override { tqv_core::log::set_max_level(tqv_core::log::LevelFilter::Trace); }
  std::string update_log() { return tqv_test::read_file(dir / "logs" / "update.log"); }

  tqv_test::ScopedEnv env;
  tqv_test::TempDir dir;
  tqv_test::LogCapture logs;
  // Declared after dir because members are initialised in that order and this one reads
  // dir.path(). The version given here is the one that shows up as v0.1.12 in the log lines.
  RecordingApp app{dir.path(), "0.1.12"};
};

TEST(UpdateRecords, JsonInMemberOrder) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // The results are compared as text, so the order of the members counts. UINT64_MAX has to keep
  // all its digits, which it would lose as a double. A progress of 1 is written 1.0, and NaN,
  // which JSON cannot express, becomes null.
  const std::pair<std::string, std::string> cases[] = {
      {upd::UpdateStatus::unknown().serialize(), R"({"state":"unknown"})"},
      {upd::UpdateStatus::checking().serialize(), R"({"state":"checking"})"},
      {upd::UpdateStatus::up_to_date(1765800000).serialize(), R"({"state":"up_to_date","at":1765800000})"},
      {upd::UpdateStatus::up_to_date(UINT64_MAX).serialize(), R"({"state":"up_to_date","at":18446744073709551615})"},
      {upd::UpdateStatus::updating("0.1.13-rc.1\"\n").serialize(),
       R"({"state":"updating","version":"0.1.13-rc.1\"\n"})"},
      {upd::UpdateStatus::check_failed().serialize(), R"({"state":"check_failed"})"},
      {upd::UpdateState::countdown("0.1.13", 30).serialize(), R"({"phase":"countdown","version":"0.1.13","s":30})"},
      {upd::UpdateState::downloading("0.1.13", 0.35).serialize(),
       R"({"phase":"downloading","version":"0.1.13","progress":0.35})"},
      {upd::UpdateState::downloading("0.1.13", 1).serialize(),
       R"({"phase":"downloading","version":"0.1.13","progress":1.0})"},
      {upd::UpdateState::downloading("v", nan).serialize(), R"({"phase":"downloading","version":"v","progress":null})"},
      {upd::UpdateState::installing("0.1.13").serialize(), R"({"phase":"installing","version":"0.1.13"})"},
      {upd::UpdateState::failed("").serialize(), R"({"phase":"failed","version":""})"},
  };
  for (auto& [got, want] : cases) EXPECT_EQ(got, want);
}

TEST_F(UpdaterCells, StatusStartsUnknownAndEveryStoreIsEmittedAfterItIsVisible) {
  EXPECT_EQ(upd::get_update_status(), upd::UpdateStatus::unknown());
  // A page that answers the event by reading the status finds the lock free
  // and the new value in place.
  std::vector<upd::UpdateStatus> seen_in_event;
  // The callback runs inside set_update_status. If the cell's lock were still held while emitting,
  // this read would block, and if the store came after the event, it would return the old value.
  app.on_emit = [&](const RecordingApp::Event&) { seen_in_event.push_back(upd::get_update_status()); };
  upd::set_update_status(app, upd::UpdateStatus::updating("0.1.13"));
  // Storing an equal value is not swallowed: it is emitted again, which is why three events are
  // expected below.
  upd::set_update_status(app, upd::UpdateStatus::updating("0.1.13"));
  upd::set_update_status(app, upd::UpdateStatus::check_failed());
  EXPECT_EQ(upd::get_update_status(), upd::UpdateStatus::check_failed());
  EXPECT_EQ(seen_in_event, (std::vector{upd::UpdateStatus::updating("0.1.13"), upd::UpdateStatus::updating("0.1.13"),
                                        upd::UpdateStatus::check_failed()}));
  auto ev = app.events();
  ASSERT_EQ(ev.size(), 3u);
  EXPECT_EQ(ev[0], (RecordingApp::Event{"update-status", R"({"state":"updating","version":"0.1.13"})"}));
  EXPECT_EQ(ev[2], (RecordingApp::Event{"update-status", R"({"state":"check_failed"})"}));
}

TEST_F(UpdaterCells, NoticeIsFilledOnReadAndKeepsItsPlaceholder) {
  // Before the first store there is no notice at all. A stored empty text is something else and
  // comes back as an empty string.
  EXPECT_EQ(upd::update_notice_for(), std::nullopt);
  // The exact text {s} is replaced wherever it occurs, with 30 unless the caller passes a value.
  // Other case or inner spaces do not match. In "{{s}}" the inner part matches and gives "{30}".
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"update in {s} s, {s}!", "update in 30 s, 30!"},
      {"no placeholder", "no placeholder"},
      {"{S} { s} {s } {{s}} {s", "{S} { s} {s } {30} {s"},
      {"ąę {s}", "ąę 30"},
  };
  for (auto& [stored, sent] : cases) {
    upd::store_update_notice(stored);
    EXPECT_EQ(upd::update_notice_for(), sent) << stored;
    EXPECT_EQ(upd::update_notice_for("7"), upd::fill_notice(stored, "7"));
  }
  upd::store_update_notice("first {s}");
  upd::store_update_notice("second {s}");
  EXPECT_EQ(upd::update_notice_for(), "second 30");
  // Reading twice gives the same text because the fill works on a copy. If the stored notice lost
  // its {s}, a later read could not put in another number.
  EXPECT_EQ(upd::update_notice_for(), "second 30");
}

TEST(UpdateLog, LineForm) {
  using namespace std::chrono;
  const system_clock::time_point epoch{};
  // Times before the epoch become 0 instead of wrapping to a huge unsigned number, and fractions
  // are cut off: 1999 ms is second 1.
  EXPECT_EQ(upd::unix_seconds(epoch - milliseconds(1)), 0u);
  EXPECT_EQ(upd::unix_seconds(epoch - seconds(5000)), 0u);
  EXPECT_EQ(upd::unix_seconds(epoch + milliseconds(1999)), 1u);
  EXPECT_EQ(upd::update_log_line(5, "0.1.12", "start 0.1.12"), "5 v0.1.12 start 0.1.12\n");
  // An empty message still leaves the space after the version, so the line keeps its three-part
  // form.
  EXPECT_EQ(upd::update_log_line(5, "0.1.12", ""), "5 v0.1.12 \n");
  EXPECT_EQ(upd::update_log_line(0, "1.0.0-rc.1+b.7", "x"), "0 v1.0.0-rc.1+b.7 x\n");
  // A server's text cannot forge a line of its own.
  EXPECT_EQ(upd::update_log_line(9, "0.1.12", "a\n1 v9.9.9 fake\r\t\x01\x7f"),
            "9 v0.1.12 a\\n1 v9.9.9 fake\\r\\t\\x01\\x7f\n");
  EXPECT_EQ(upd::update_log_line(9, "0.1.12", "zażółć"), "9 v0.1.12 zażółć\n");
}

TEST_F(UpdaterCells, LogUpdateWritesTheRecordAndAppendsOneLineEach) {
  using namespace std::chrono;
  // The stamp comes from the app's clock: 5999 ms gives 5, and three seconds before the epoch
  // gives 0.
  app.wall = system_clock::time_point{} + milliseconds(5999);
  upd::log_update(app, "znaleziono 0.1.13, pobieram");
  app.wall = system_clock::time_point{} - seconds(3);
  upd::log_update(app, "");
  EXPECT_EQ(update_log(), "5 v0.1.12 znaleziono 0.1.13, pobieram\n0 v0.1.12 \n");
  EXPECT_EQ(logs.count(tqv_core::log::Level::Info, "aktualizacja: znaleziono 0.1.13, pobieram"), 1u);
  auto recs = logs.records();
  ASSERT_FALSE(recs.empty());
  // The second call had an empty message, so its record consists of the bare prefix.
  EXPECT_EQ(recs.back().target, "app");
  EXPECT_EQ(recs.back().message, "aktualizacja: ");

  // Below info the facade gets nothing; the file line is still written.
  tqv_core::log::set_max_level(tqv_core::log::LevelFilter::Warn);
  logs.clear();
  upd::log_update(app, "quiet");
  EXPECT_EQ(logs.records().size(), 0u);
  // The clock is still set before the epoch, hence the 0. The two earlier lines are still in the
  // file, so this searches for the new one instead of comparing the whole text.
  EXPECT_NE(update_log().find("0 v0.1.12 quiet\n"), std::string::npos);
}

TEST_F(UpdaterCells, LogUpdateMakesMissingFoldersAndIgnoresAnUnopenableFile) {
  tqv_test::TempDir other;
  // Neither a nor b exists yet, so the whole chain of folders has to be created along with the
  // file.
  auto nested = other.path() / "a" / "b";
  env.set("TQV_DATA_DIR", nested.string());
  RecordingApp deep{nested, "0.1.12"};
  upd::log_update(deep, "x");
  EXPECT_TRUE(std::filesystem::exists(nested / "logs" / "update.log"));

  // A folder in the file's place: nothing written, nothing thrown.
  std::filesystem::create_directories(dir / "logs" / "update.log");
  logs.clear();
  upd::log_update(app, "lost");
  // The message still goes out as a log record although its file cannot be opened.
  EXPECT_EQ(logs.count("aktualizacja: lost"), 1u);
  EXPECT_TRUE(std::filesystem::is_directory(dir / "logs" / "update.log"));
}

TEST_F(UpdaterCells, LogUpdateFolderWithoutDataDirOverride) {
  env.unset("TQV_DATA_DIR");
  tqv_test::TempDir home;
  env.set("XDG_DATA_HOME", home.path().string());
  upd::log_update(app, "x");
  EXPECT_TRUE(std::filesystem::exists(home.path() / "Farlin Remote" / "logs" / "update.log"));
  // The app was built with dir.path(), yet nothing appears there: the log's folder follows the
  // environment, not the app's data folder.
  EXPECT_FALSE(std::filesystem::exists(dir / "logs"));
}

TEST_F(UpdaterCells, FailUpdateReportsInOrderAndBringsTheHostBack) {
  auto text = upd::fail_update(app, "0.1.13", "instalacja nieudana: x");
  EXPECT_EQ(text, "instalacja nieudana: x");
  // The pages first learn that the version failed and then that the check did. Comparing the whole
  // list also rules out further events.
  EXPECT_EQ(app.events(), (std::vector<RecordingApp::Event>{
                              {"update-state", R"({"phase":"failed","version":"0.1.13"})"},
                              {"update-status", R"({"state":"check_failed"})"},
                          }));
  EXPECT_EQ(app.host_starts, 1);
  EXPECT_EQ(upd::get_update_status(), upd::UpdateStatus::check_failed());
  EXPECT_NE(update_log().find(" v0.1.12 instalacja nieudana: x\n"), std::string::npos);

  // An empty version and text are not special: the same steps run again, so index 2 is the first
  // event of this second call and the host is started a second time.
  EXPECT_EQ(upd::fail_update(app, "", ""), "");
  EXPECT_EQ(app.events()[2].payload, R"({"phase":"failed","version":""})");
  EXPECT_EQ(app.host_starts, 2);

  EXPECT_EQ(upd::log_installed("0.1.13"), "zainstalowano 0.1.13, restart");
  EXPECT_EQ(upd::log_installed(""), "zainstalowano , restart");
}

TEST(UpdateInterval, Table) {
  const std::string max = "18446744073709551615";
  // The text must be digits throughout, with at most one leading plus; anything else, even "-0" or
  // a space at the end, gives the default of 900. Valid numbers below 10 are raised to 10, so "+5"
  // gives 10. The value decides and not the length: thirty zeros before "60" still give 60. One
  // above UINT64_MAX does not fit and falls back to 900 instead of being capped.
  const std::pair<std::optional<std::string>, std::uint64_t> cases[] = {
      {std::nullopt, 900}, {"", 900}, {"900", 900}, {"60", 60}, {"11", 11}, {"10", 10}, {"9", 10}, {"1", 10},
      {"0", 10}, {"+60", 60}, {"+5", 10}, {"+0", 10}, {"+", 900}, {"-", 900}, {"-5", 900}, {"-0", 900},
      {"++5", 900}, {"+-5", 900}, {" 60", 900}, {"\t60", 900}, {"60 ", 900}, {"6 0", 900}, {"60\n", 900},
      {"1e3", 900}, {"0x10", 900}, {"10.5", 900}, {"60s", 900}, {std::string(30, '0') + "60", 60},
      {max, UINT64_MAX}, {"+" + max, UINT64_MAX}, {"000" + max, UINT64_MAX}, {"18446744073709551616", 900},
      {"99999999999999999999999", 900}, {"\xEF\xBC\x96\xEF\xBC\x90", 900}, {"6\xC3\xA9", 900},
  };
  for (auto& [value, want] : cases)
    EXPECT_EQ(upd::interval_secs(value ? std::optional<std::string_view>(*value) : std::nullopt), want)
        << (value ? *value : "<unset>");

  // Now the same rules through the real variable: unset gives the default, a leading plus is
  // accepted, and bytes that are not UTF-8 count as no number.
  tqv_test::ScopedEnv env;
  env.unset("TQV_UPDATE_EVERY");
  EXPECT_EQ(upd::update_interval(), std::chrono::seconds(900));
  env.set("TQV_UPDATE_EVERY", "+42");
  EXPECT_EQ(upd::update_interval(), std::chrono::seconds(42));
  env.set("TQV_UPDATE_EVERY", "\xff\xfe");
  EXPECT_EQ(upd::update_interval(), std::chrono::seconds(900));
}

}  // namespace
