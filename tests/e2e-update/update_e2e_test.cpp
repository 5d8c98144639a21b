// The update from end to end: the test host runs from a temporary prefix,
// the update server offers the next build as 0.1.13, and a check installs
// it over the running program, which comes back by execv in the same
// process; with --fail-install the program stays and the host comes back.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <iterator>

#include "signal_server.hpp"
#include "support/cert_suite.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "update_server.hpp"

namespace {

using tqv_test::Json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::vector<char> bytes_of(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

class UpdateEndToEnd : public tqv_test::CertSuite<> {
 protected:
  void SetUp() override {
    prefix = tmp.path() / "prefix";
    data = tmp.path() / "data";
    fs::create_directories(prefix);
    fs::create_directories(data);
    ::chmod(prefix.c_str(), 0755);
    exe = prefix / "farlin-remote";
    fs::copy_file(TQV_UPDATE_TEST_HOST, exe);
    ::chmod(exe.c_str(), 0755);
    env.set("TQV_DATA_DIR", data.string());
    env.set("TQV_UPDATE_EVERY", "100000");
  }
  std::vector<std::string> argv(const std::vector<std::string>& extra = {}) {
    std::vector<std::string> a = {exe.string(), "--signal", "wss://127.0.0.1:9/ws", "--device-id", "123456789",
                                  "--endpoint", server.url("/download/latest.json"), "--key-setting",
                                  server.key_setting(), "--ca", (certs_->path() / "ca.pem").string()};
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
  }
  static int find(tqv_test::Child& c, std::function<bool(const Json&)> pred, std::size_t from = 0,
                  std::chrono::milliseconds limit = 60s) {
    return c.wait_line(std::move(pred), limit, from);
  }
  static std::function<bool(const Json&)> status(std::string state) {
    return [state](const Json& j) {
      return j.value("t", "") == "page-event" && j["event"] == "update-status" && j["payload"]["state"] == state;
    };
  }
  std::string update_log() {
    auto p = data / "logs" / "update.log";
    return fs::exists(p) ? tqv_test::read_file(p) : "";
  }
  // Waits for the first check (nothing offered yet), then offers the next
  // build and asks for a check.
  void offer_and_check(tqv_test::Child& host) {
    ASSERT_GE(find(host, status("check_failed")), 0) << "the first check finds no release";
    server.command({{"cmd", "release"}, {"version", "0.1.13"}, {"file", TQV_UPDATE_TEST_HOST_NEXT}});
    host.write_line(R"({"t":"update_check_now"})");
  }

  tqv_test::TempDir tmp;
  tqv_test::ScopedEnv env;
  tqv_test::UpdateServer server{certs_->path() / "server.pem", certs_->path() / "server.key"};
  fs::path prefix, data, exe;
};

TEST_F(UpdateEndToEnd, InstallsItselfAndComesBackByExecInTheSameProcess) {
  const auto args = argv();
  tqv_test::Child host(args);
  int first = find(host, [](const Json& j) { return j.value("t", "") == "started"; });
  ASSERT_GE(first, 0);
  const Json started = host.lines()[static_cast<std::size_t>(first)];
  EXPECT_EQ(started["version"], "0.1.12");
  EXPECT_EQ(started["exe"], exe.string());
  offer_and_check(host);

  int again = find(host, [](const Json& j) { return j.value("t", "") == "started" && j["version"] == "0.1.13"; },
                   static_cast<std::size_t>(first + 1), 120s);
  ASSERT_GE(again, 0) << update_log();
  const Json next = host.lines()[static_cast<std::size_t>(again)];
  EXPECT_EQ(next["pid"], started["pid"]) << "the same process";
  EXPECT_EQ(next["argv"], Json(args));
  EXPECT_EQ(next["exe"], exe.string());
  EXPECT_EQ(next["inherited_fds"], Json::array()) << "no descriptor above 2 survives the exec";
  EXPECT_EQ(bytes_of(exe), bytes_of(TQV_UPDATE_TEST_HOST_NEXT));
  std::vector<std::string> in_prefix;
  for (auto& e : fs::directory_iterator(prefix)) in_prefix.push_back(e.path().filename());
  EXPECT_EQ(in_prefix, std::vector<std::string>{"farlin-remote"});

  // The events before the exec, and the new image's start line.
  auto lines = host.lines();
  bool installing = false;
  for (int i = first; i < again; ++i)
    if (lines[i].value("t", "") == "page-event" && lines[i]["event"] == "update-state" &&
        lines[i]["payload"]["phase"] == "installing")
      installing = true;
  EXPECT_TRUE(installing);
  ASSERT_GE(find(host, status("up_to_date"), static_cast<std::size_t>(again)), 0) << "0.1.13 finds nothing newer";
  auto log = update_log();
  EXPECT_NE(log.find(" v0.1.12 zainstalowano 0.1.13, restart\n"), std::string::npos) << log;
  EXPECT_NE(log.find(" v0.1.13 start 0.1.13 - po aktualizacji z 0.1.12\n"), std::string::npos) << log;
  EXPECT_EQ(tqv_test::read_file(data / "last_version"), "0.1.13");

  host.write_line(R"({"t":"about_info"})");
  int about = find(host, [](const Json& j) { return j.value("t", "") == "answer" && j["cmd"] == "about_info"; });
  ASSERT_GE(about, 0);
  auto body = host.lines()[static_cast<std::size_t>(about)]["body"].get<std::string>();
  EXPECT_EQ(body.rfind(R"({"version":"0.1.13","built":"2026-10-22","target":"linux-x86_64","os":)", 0), 0u) << body;
  EXPECT_NE(body.find(R"("signed_by":null})"), std::string::npos) << body;
  host.write_line(R"({"t":"quit"})");
}

TEST_F(UpdateEndToEnd, AFailedInstallationLeavesTheProgramAndBringsTheHostBack) {
  const auto before = bytes_of(exe);
  tqv_test::Child host(argv({"--fail-install", "brak miejsca"}));
  ASSERT_GE(find(host, [](const Json& j) { return j.value("t", "") == "started"; }), 0);
  offer_and_check(host);
  int answered = find(host, [](const Json& j) { return j.value("t", "") == "answer" && j["cmd"] == "update_check_now"; },
                      0, 120s);
  ASSERT_GE(answered, 0) << update_log();
  auto lines = host.lines();
  int failed = 0, starts = 0;
  for (auto& l : lines) {
    if (l.value("t", "") == "page-event" && l["event"] == "update-state" && l["payload"]["phase"] == "failed") ++failed;
    if (l.value("t", "") == "started") ++starts;
  }
  EXPECT_EQ(failed, 1);
  EXPECT_EQ(starts, 1) << "no restart";
  EXPECT_EQ(bytes_of(exe), before);
  auto log = update_log();
  EXPECT_NE(log.find("instalacja nieudana: brak miejsca\n"), std::string::npos) << log;
  // The host is back: a new host took the grace file the hand-over wrote.
  bool consumed = false;
  for (int i = 0; i < 200 && !consumed; ++i) {
    consumed = !fs::exists(data / "update-grace.json");
    if (!consumed) std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(consumed);
  host.write_line(R"({"t":"quit"})");
}

}  // namespace
