// The update from end to end: the test host runs from a temporary prefix in
// a temporary home folder, the update server offers the next build as
// 0.1.13, and a check installs it over the running program, which comes
// back by execv in the same process (also where close_range or hard links
// are refused);
// with --fail-install the program stays and the host comes back; a restart
// that fails puts the old program back and is not tried again; a program
// that others could change, or as root one outside the home folder, is
// refused before anything is downloaded.
#include <gtest/gtest.h>

#include <elf.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "signal_server.hpp"
#include "support/cert_suite.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "update_server.hpp"

namespace {

using tqv_test::Json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// In one read: the programs are a few hundred MiB in the sanitizer build,
// where a character-by-character copy takes a minute and a half each.
std::vector<char> bytes_of(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::vector<char> bytes(fs::file_size(p));
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (in.gcount() != static_cast<std::streamsize>(bytes.size())) ADD_FAILURE() << "short read of " << p;
  return bytes;
}

class UpdateEndToEnd : public tqv_test::CertSuite<> {
 protected:
  void SetUp() override {
    home = tmp.path() / "home";
    prefix = home / "prefix";
    data = tmp.path() / "data";
    fs::create_directories(prefix);
    fs::create_directories(data);
    ::chmod(home.c_str(), 0700);
    ::chmod(prefix.c_str(), 0755);
    // Root replaces only a copy in its home folder.
    env.set("HOME", home.string());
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
  // The package paths the server was asked for.
  int package_requests() {
    int n = 0;
    for (auto& e : server.events())
      if (e.value("ev", "") == "request" && e.value("path", "").find("/pkg/") != std::string::npos) ++n;
    return n;
  }
  static std::function<bool(const Json&)> answer(std::string cmd) {
    return [cmd](const Json& j) { return j.value("t", "") == "answer" && j["cmd"] == cmd; };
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
  fs::path home, prefix, data, exe;
};

// The next build with an ELF interpreter that does not exist: signed and
// accepted like any package, but execve refuses it.
fs::path unstartable_next(const fs::path& dir) {
  auto bytes = bytes_of(TQV_UPDATE_TEST_HOST_NEXT);
  Elf64_Ehdr h;
  std::memcpy(&h, bytes.data(), sizeof h);
  for (int i = 0; i < h.e_phnum; ++i) {
    Elf64_Phdr ph;
    std::memcpy(&ph, bytes.data() + h.e_phoff + static_cast<std::size_t>(i) * h.e_phentsize, sizeof ph);
    if (ph.p_type != PT_INTERP) continue;
    const std::string missing = "/nonexistent/ld.so";
    if (missing.size() >= ph.p_filesz) break;
    std::fill_n(bytes.begin() + static_cast<long>(ph.p_offset), ph.p_filesz, '\0');
    std::copy(missing.begin(), missing.end(), bytes.begin() + static_cast<long>(ph.p_offset));
    auto out = dir / "unstartable";
    std::ofstream(out, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return out;
  }
  ADD_FAILURE() << "the next build has no ELF interpreter to change";
  return {};
}

TEST_F(UpdateEndToEnd, InstallsItselfAndComesBackByExecInTheSameProcess) {
  struct Round {
    const char* name;
    std::vector<std::string> extra;
  };
  const std::vector<Round> rounds = {
      {"close_range available, hard links taken", {}},
      {"close_range refused, as before Linux 5.11", {"--refuse-close-range"}},
      // The old program is then kept as a copy until the new one runs.
      {"hard links refused, as on vfat, exFAT or CIFS without unix extensions", {"--refuse-hard-links"}},
  };
  for (std::size_t round = 0; round < rounds.size(); ++round) {
  SCOPED_TRACE(rounds[round].name);
  if (round > 0) {
    fs::remove_all(home);
    fs::remove_all(data);
    SetUp();
  }
  const auto args = argv(rounds[round].extra);
  tqv_test::Child host(args);
  int first = find(host, [](const Json& j) { return j.value("t", "") == "started"; });
  ASSERT_GE(first, 0);
  const Json started = host.lines()[static_cast<std::size_t>(first)];
  EXPECT_EQ(started["version"], "0.1.12");
  EXPECT_EQ(started["exe"], exe.string());
  // Later rounds find the release already offered: their first check
  // installs it.
  if (round == 0) offer_and_check(host);

  int again = find(host, [](const Json& j) { return j.value("t", "") == "started" && j["version"] == "0.1.13"; },
                   static_cast<std::size_t>(first + 1), 120s);
  ASSERT_GE(again, 0) << update_log();
  const Json next = host.lines()[static_cast<std::size_t>(again)];
  EXPECT_EQ(next["pid"], started["pid"]) << "the same process";
  EXPECT_EQ(next["argv"], Json(args));
  EXPECT_EQ(next["exe"], exe.string());
  EXPECT_EQ(next["inherited_fds"], Json::array()) << "no descriptor above 2 survives the exec";
  EXPECT_EQ(bytes_of(exe), bytes_of(TQV_UPDATE_TEST_HOST_NEXT));

  // The events before the exec, and the new image's start line.
  auto lines = host.lines();
  bool installing = false;
  for (int i = first; i < again; ++i)
    if (lines[i].value("t", "") == "page-event" && lines[i]["event"] == "update-state" &&
        lines[i]["payload"]["phase"] == "installing")
      installing = true;
  EXPECT_TRUE(installing);
  ASSERT_GE(find(host, status("up_to_date"), static_cast<std::size_t>(again)), 0) << "0.1.13 finds nothing newer";
  // The new image forgets the kept program before its update loop starts.
  std::vector<std::string> in_prefix;
  for (auto& e : fs::directory_iterator(prefix)) in_prefix.push_back(e.path().filename());
  EXPECT_EQ(in_prefix, std::vector<std::string>{"farlin-remote"});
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
}

TEST_F(UpdateEndToEnd, ARestartThatFailsPutsTheOldProgramBackAndIsNotTriedAgain) {
  const auto before = bytes_of(exe);
  tqv_test::Child host(argv());
  ASSERT_GE(find(host, [](const Json& j) { return j.value("t", "") == "started"; }), 0);
  ASSERT_GE(find(host, status("check_failed")), 0) << "the first check finds no release";
  server.command({{"cmd", "release"}, {"version", "0.1.13"}, {"file", unstartable_next(tmp.path()).string()}});
  host.write_line(R"({"t":"update_check_now"})");
  int answered = find(host, answer("update_check_now"), 0, 120s);
  ASSERT_GE(answered, 0) << update_log();
  auto log = update_log();
  EXPECT_NE(log.find(" v0.1.12 zainstalowano 0.1.13, restart\n"), std::string::npos) << log;
  EXPECT_NE(log.find(" v0.1.12 restart nieudany: execv " + exe.string() +
                     ": No such file or directory; przywrócono poprzedni program\n"),
            std::string::npos)
      << log;
  EXPECT_EQ(bytes_of(exe), before) << "the old program is back byte for byte";
  std::vector<std::string> in_prefix;
  for (auto& e : fs::directory_iterator(prefix)) in_prefix.push_back(e.path().filename());
  EXPECT_EQ(in_prefix, std::vector<std::string>{"farlin-remote"});
  int starts = 0;
  for (auto& l : host.lines())
    if (l.value("t", "") == "started") ++starts;
  EXPECT_EQ(starts, 1) << "the process went on as the old program";
  const int downloads = package_requests();
  EXPECT_EQ(downloads, 1);

  // The next cycle against the same manifest downloads nothing.
  const auto from = host.size();
  host.write_line(R"({"t":"update_check_now"})");
  ASSERT_GE(find(host, answer("update_check_now"), from, 60s), 0) << update_log();
  EXPECT_EQ(package_requests(), downloads);
  log = update_log();
  EXPECT_NE(log.find("sprawdzenie nieudane: wersja 0.1.13 nie uruchomiła się po instalacji"), std::string::npos) << log;
  EXPECT_EQ(bytes_of(exe), before);
  host.write_line(R"({"t":"quit"})");
  ASSERT_TRUE(host.wait_eof(10s));

  // Started again by hand, the program tries that version once more: its
  // first cycle downloads and installs it (and fails the same way).
  tqv_test::Child again(argv());
  ASSERT_GE(find(again, [](const Json& j) { return j.value("t", "") == "started"; }), 0);
  ASSERT_GE(find(again, [](const Json& j) {
              return j.value("t", "") == "page-event" && j["event"] == "update-state" && j["payload"]["phase"] == "failed";
            }, 0, 120s), 0) << update_log();
  EXPECT_EQ(package_requests(), downloads + 1);
  EXPECT_EQ(bytes_of(exe), before);
  again.write_line(R"({"t":"quit"})");
}

TEST_F(UpdateEndToEnd, AProgramOthersCouldChangeIsRefusedBeforeAnyDownload) {
  struct Row {
    const char* name;
    std::function<void()> arrange;
    std::string reason;
    bool root_only = false;
  };
  const std::vector<Row> rows = {
      {"a group-writable program", [&] { ::chmod(exe.c_str(), 0775); }, "może zmieniać także ktoś inny"},
      {"a group-writable folder above the program",
       [&] {
         fs::create_directories(home / "up");
         fs::rename(prefix, home / "up" / "prefix");
         prefix = home / "up" / "prefix";
         exe = prefix / "farlin-remote";
         ::chmod((home / "up").c_str(), 0775);
       },
       "może zmieniać także ktoś inny"},
      {"as root, a copy outside the home folder", [&] { env.set("HOME", (tmp.path() / "elsewhere").string()); },
       "jako root", true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    if (row.root_only && ::geteuid() != 0) continue;
    fs::remove_all(tmp.path() / "home");
    fs::remove_all(data);
    SetUp();
    row.arrange();
    const auto before = bytes_of(exe);
    const int downloads = package_requests();
    tqv_test::Child host(argv());
    ASSERT_GE(find(host, [](const Json& j) { return j.value("t", "") == "started"; }), 0);
    offer_and_check(host);
    ASSERT_GE(find(host, answer("update_check_now"), 0, 60s), 0) << update_log();
    auto log = update_log();
    EXPECT_NE(log.find("sprawdzenie nieudane: "), std::string::npos) << log;
    EXPECT_NE(log.find(row.reason), std::string::npos) << log;
    EXPECT_EQ(log.find("pobieram"), std::string::npos) << log;
    EXPECT_EQ(package_requests(), downloads) << "nothing downloaded";
    EXPECT_EQ(bytes_of(exe), before);
    host.write_line(R"({"t":"quit"})");
    ASSERT_TRUE(host.wait_eof(10s));
  }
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
  for (const auto until = std::chrono::steady_clock::now() + tqv_test::scaled(10s);
       !consumed && std::chrono::steady_clock::now() < until;) {
    consumed = !fs::exists(data / "update-grace.json");
    if (!consumed) std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(consumed);
  host.write_line(R"({"t":"quit"})");
}

}  // namespace
