// Update checks against the loopback update server over TLS, one row per
// case: the statuses and events the pages get, the package handed on, and
// the update.log lines.
#include <gtest/gtest.h>

#include <regex>

#include "signal_server.hpp"
#include "support/cert_suite.hpp"
#include "support/temp_dir.hpp"
#include "support/wait_scale.hpp"
#include "update_server.hpp"

namespace {

using tqv_test::Json;

// What one run left behind, gathered by run_check from the child's output and from update.log. The
// percentages are kept apart from the other messages because how many there are depends on how the
// data arrives, whereas log can be compared exactly.
struct Outcome {
  std::vector<std::string> statuses;  // "state" of each update-status
  std::vector<Json> states;           // update-state payloads
  // Stays empty when the run reported no verified package, which the failure rows check for.
  std::optional<Json> verified;
  Json error;                         // null or the text
  std::vector<std::string> log;       // update.log messages without "pobrano N%"
  std::vector<int> percents;
};

// Runs the check program as a child with its own data folder, waits for its output to end and
// sorts its JSON lines into an Outcome, then adds the messages from the log file. Failures in here
// are non-fatal, so the caller still gets what was collected.
Outcome run_check(const std::vector<std::string>& args, const std::filesystem::path& data) {
  std::vector<std::string> argv = {TQV_UPDATE_CHECK};
  argv.insert(argv.end(), args.begin(), args.end());
  argv.insert(argv.end(), {"--data-dir", data.string()});
  tqv_test::Child child(argv, false);
  // The lines are read after the end of the output, so the list is complete and its last entry
  // really is the final one.
  EXPECT_TRUE(child.wait_eof(std::chrono::seconds(60)));
  Outcome o;
  auto lines = child.lines();
  EXPECT_FALSE(lines.empty());
  // EXPECT does not stop the function, and back() on an empty list would be undefined.
  if (lines.empty()) return o;
  EXPECT_EQ(lines.back().value("t", ""), "done");
  // The closing "done" line carries the error: null after a run without failure, else the text
  // that the table compares.
  o.error = lines.back()["error"];
  for (auto& l : lines) {
    // The type is tested first, so event and payload are looked up just on lines of the kind that
    // has them.
    if (l.value("t", "") == "page-event" && l["event"] == "update-status") o.statuses.push_back(l["payload"]["state"]);
    if (l.value("t", "") == "page-event" && l["event"] == "update-state") o.states.push_back(l["payload"]);
    if (l.value("t", "") == "verified") o.verified = l;
  }
  auto log_path = data / "logs" / "update.log";
  // A check that finds nothing new logs nothing, so the file may be absent. Both message lists
  // then stay empty.
  if (std::filesystem::exists(log_path)) {
    auto text = tqv_test::read_file(log_path);
    // Strips the seconds and the version from a line, so "5 v0.1.12 pobrano 20%" leaves "pobrano
    // 20%", which the second pattern turns into 20.
    static const std::regex line_re(R"(^\d+ v\S+ (.*)$)");
    static const std::regex pct_re(R"(^pobrano (\d+)%$)");
    std::size_t start = 0;
    // Each pass takes the text up to the next line feed and moves start past it; text without a
    // closing line feed is not counted as a line.
    for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
      std::smatch m, p;
      std::string line = text.substr(start, nl - start);
      EXPECT_TRUE(std::regex_match(line, m, line_re)) << line;
      std::string msg = m[1];
      // The pattern must match the whole message, so the final "pobrano 200000 B, podpis
      // zweryfikowany" is not taken for a percentage and lands in log.
      if (std::regex_match(msg, p, pct_re)) o.percents.push_back(std::stoi(p[1]));
      else o.log.push_back(msg);
    }
  }
  return o;
}

// A limit of the check program's, in milliseconds as the run allows it.
std::string ms_text(std::chrono::milliseconds limit) { return std::to_string(tqv_test::scaled(limit).count()); }

class UpdateCheckTable : public tqv_test::CertSuite<> {
 protected:
  // Holds one numbered folder per row, so the logs of different runs do not mix.
  tqv_test::TempDir work;
};

// The defaults describe an ordinary run, and a row names what differs from it. Designated
// initialisers must follow the order of declaration, so a new field has to be placed with the
// existing rows in mind.
struct Row {
  std::string name;
  std::string current = "0.1.12";
  Json release;
  Json faults = Json::object();
  enum class Endpoints { Primary, DownThenSecond } endpoints = Endpoints::Primary;
  bool with_ca = true;
  bool wrong_host = false;
  std::chrono::milliseconds stall{5000};  // as the run allows it (support/wait_scale.hpp)
  // Expected:
  enum class End { UpToDate, Verified, CheckFailed, DownloadFailed } end;
  // Looked at for the two failing ends; the other two require that there is no error at all.
  std::string error_part = "";  // in the job's failure text
  // Any is for transfers that break off part way, where the last progress value is not
  // predictable. KnownLength has an effect on verified rows, which must finish at 100 percent.
  enum class Progress { Any, KnownLength, NoLength } progress = Progress::KnownLength;
};

TEST_F(UpdateCheckTable, Rows) {
  using E = Row::End;
  // Starts from a 200000-byte package and lets extra add to or replace its members. The size
  // mismatch row adds a size of 200010 this way while the package itself keeps its 200000 bytes.
  auto rel = [](std::string v, Json extra = Json::object()) {
    Json r = {{"cmd", "release"}, {"version", v}, {"bytes", 200000}};
    r.update(extra);
    return r;
  };
  // Versions compare by precedence, not as text: 0.1.10 is newer than 0.1.9, a release is newer
  // than its own pre-release, and build metadata makes no difference. Trouble before the manifest
  // is accepted ends as CheckFailed, trouble with the package or its signature as DownloadFailed.
  // The slow drip takes about 500 ms in all (25 pieces, 20 ms apart) and stays clear of the 5000
  // ms stall limit.
  const Row rows[] = {
      {.name = "equal", .release = rel("0.1.12"), .end = E::UpToDate},
      {.name = "older", .release = rel("0.1.11"), .end = E::UpToDate},
      {.name = "build metadata only", .release = rel("0.1.12+build.9"), .end = E::UpToDate},
      {.name = "0.1.9 to 0.1.10", .current = "0.1.9", .release = rel("0.1.10"), .end = E::Verified},
      {.name = "pre-release current", .current = "0.1.13-rc.1", .release = rel("0.1.13"), .end = E::Verified},
      {.name = "legacy signature", .release = rel("0.1.13", {{"legacy", true}}), .end = E::Verified},
      {.name = "first endpoint down",
       .release = rel("0.1.13"),
       .endpoints = Row::Endpoints::DownThenSecond,
       .end = E::Verified},
      {.name = "bad signature",
       .release = rel("0.1.13", {{"corrupt_signature", true}}),
       .end = E::DownloadFailed,
       .error_part = "podpis: pakiet nie zgadza się z podpisem"},
      {.name = "other key",
       .release = rel("0.1.13", {{"key", "other"}}),
       .end = E::DownloadFailed,
       .error_part = "podpis: złożony kluczem"},
      {.name = "rollback comment",
       .release = rel("0.1.13", {{"comment", "version:0.1.11 file:pkg.bin"}}),
       .end = E::DownloadFailed,
       .error_part = "nie wskazuje wersji 0.1.13"},
      {.name = "truncated",
       .release = rel("0.1.13"),
       .faults = {{"package", {{"kind", "truncate"}}}},
       .end = E::DownloadFailed,
       .error_part = "/pkg/pkg.bin: ",
       .progress = Row::Progress::Any},
      {.name = "stall",
       .release = rel("0.1.13"),
       .faults = {{"package", {{"kind", "stall"}}}},
       .stall = std::chrono::milliseconds(700),
       .end = E::DownloadFailed,
       .error_part = "brak danych od " + ms_text(std::chrono::milliseconds(700)) + " ms",
       .progress = Row::Progress::Any},
      {.name = "redirect to http refused",
       .release = rel("0.1.13"),
       .faults = {{"manifest", {{"kind", "redirect_http"}}}},
       .end = E::CheckFailed,
       .error_part = "przekierowanie poza https odrzucone"},
      {.name = "redirect to https followed",
       .release = rel("0.1.13"),
       .faults = {{"manifest", {{"kind", "redirect_https"}}}, {"package", {{"kind", "redirect_https"}}}},
       .end = E::Verified},
      {.name = "unknown CA", .release = rel("0.1.13"), .with_ca = false, .end = E::CheckFailed, .error_part = "SSL"},
      {.name = "wrong host name",
       .release = rel("0.1.13"),
       .wrong_host = true,
       .end = E::CheckFailed,
       .error_part = "localhost"},
      {.name = "HTTP 500",
       .release = rel("0.1.13"),
       .faults = {{"manifest", {{"kind", "http500"}}}},
       .end = E::CheckFailed,
       .error_part = "serwer odpowiedział HTTP 500"},
      {.name = "non-JSON manifest",
       .release = rel("0.1.13"),
       .faults = {{"manifest", {{"kind", "nonjson"}}}},
       .end = E::CheckFailed,
       .error_part = "manifest: "},
      {.name = "foreign charset",
       .release = rel("0.1.13"),
       .faults = {{"manifest", {{"kind", "none"}, {"charset", "iso-8859-2"}}}},
       .end = E::CheckFailed,
       .error_part = "zestaw znaków \"iso-8859-2\""},
      {.name = "utf-8 charset",
       .release = rel("0.1.13"),
       .faults = {{"manifest", {{"kind", "none"}, {"charset", "UTF-8"}}}},
       .end = E::Verified},
      {.name = "no length",
       .release = rel("0.1.13", {{"size", nullptr}}),
       .faults = {{"package", {{"kind", "chunked"}}}},
       .end = E::Verified,
       .progress = Row::Progress::NoLength},
      {.name = "size mismatch",
       .release = rel("0.1.13", {{"size", 200010}}),
       .end = E::DownloadFailed,
       .error_part = "pakiet ma 200000 B zamiast zapowiedzianych 200010 B"},
      {.name = "slow drip",
       .release = rel("0.1.13"),
       .faults = {{"package", {{"kind", "drip"}, {"pieces", 25}, {"delay_ms", 20}}}},
       .end = E::Verified},
  };

  // One server serves the whole table, so its event list at the end covers the requests of all
  // rows that used it.
  tqv_test::UpdateServer server(certs_->path() / "server.pem", certs_->path() / "server.key");
  // Started for the wrong-host row alone, and kept outside the loop so that it lives until the
  // test ends.
  std::optional<tqv_test::UpdateServer> other_host;
  int n = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // The release and the faults have to be in place before the child starts, since it sends its
    // request on its own.
    server.command(row.release);
    server.command({{"cmd", "faults"}, {"faults", row.faults}});
    // The limits pass through ms_text, which scales them for slow runs. The stall row builds its
    // expected text with the same function, so the number in the message agrees with the one
    // passed here.
    std::vector<std::string> args = {"--version", row.current, "--key-setting", server.key_setting(),
                                     "--stall-timeout-ms", ms_text(row.stall), "--connect-timeout-ms", ms_text(std::chrono::milliseconds(3000))};
    // Left out for the unknown CA row, where the TLS handshake itself has to fail.
    if (row.with_ca) args.insert(args.end(), {"--ca", (certs_->path() / "ca.pem").string()});
    if (row.wrong_host) {
      // This server presents another certificate while the child still gets the CA, and the row
      // expects an error that names localhost, the host it asked for.
      other_host.emplace(certs_->path() / "other.pem", certs_->path() / "other.key");
      other_host->command(row.release);
      args.insert(args.end(), {"--endpoint", other_host->url("/download/latest.json")});
    } else if (row.endpoints == Row::Endpoints::DownThenSecond) {
      // The first address has no listener, so the child must go on to the second, which has a path
      // of its own on the running server.
      args.insert(args.end(), {"--endpoint", "https://localhost:" + std::to_string(tqv_test::closed_port()) +
                                                 "/download/latest.json"});
      args.insert(args.end(), {"--endpoint", server.url("/remote/download/latest.json")});
    } else {
      args.insert(args.end(), {"--endpoint", server.url("/download/latest.json")});
    }
    // The counter gives each run a fresh folder, so the log read back holds the messages of this
    // run alone.
    auto o = run_check(args, work.path() / std::to_string(++n));
    const std::string v = row.release["version"];
    switch (row.end) {
      case E::UpToDate:
        EXPECT_EQ(o.statuses, (std::vector<std::string>{"checking", "up_to_date"}));
        EXPECT_TRUE(o.states.empty());
        EXPECT_TRUE(o.error.is_null());
        // Finding nothing new is silent: the pages get the status, and the log gets no line.
        EXPECT_TRUE(o.log.empty() && o.percents.empty());
        break;
      case E::CheckFailed:
        EXPECT_EQ(o.statuses, (std::vector<std::string>{"checking", "check_failed"}));
        // No version was being installed yet, so the failure reaches the pages through the status
        // alone, without an update-state event.
        EXPECT_TRUE(o.states.empty());
        ASSERT_TRUE(o.error.is_string());
        EXPECT_NE(o.error.get<std::string>().find(row.error_part), std::string::npos) << o.error;
        // The log must repeat the reported error word for word after its prefix.
        EXPECT_EQ(o.log, (std::vector<std::string>{"sprawdzenie nieudane: " + o.error.get<std::string>()}));
        break;
      case E::Verified: {
        // The status stays at "updating", because the run ends with the package handed on and not
        // with an installation.
        EXPECT_EQ(o.statuses, (std::vector<std::string>{"checking", "updating"}));
        EXPECT_TRUE(o.error.is_null()) << o.error;
        // Fatal, since the lines below dereference it.
        ASSERT_TRUE(o.verified);
        EXPECT_EQ((*o.verified)["version"], v);
        EXPECT_EQ((*o.verified)["bytes"], 200000);
        EXPECT_EQ(o.log, (std::vector<std::string>{"znaleziono " + v + ", pobieram",
                                                   "pobrano 200000 B, podpis zweryfikowany"}));
        ASSERT_FALSE(o.states.empty());
        for (auto& s : o.states) EXPECT_EQ(s["phase"], "downloading");
        break;
      }
      case E::DownloadFailed:
        // The update was already announced, so the status passes through "updating" before it
        // falls back to "check_failed".
        EXPECT_EQ(o.statuses, (std::vector<std::string>{"checking", "updating", "check_failed"}));
        ASSERT_TRUE(o.error.is_string());
        EXPECT_NE(o.error.get<std::string>().find(row.error_part), std::string::npos) << o.error;
        EXPECT_FALSE(o.verified);
        EXPECT_EQ(o.log, (std::vector<std::string>{"znaleziono " + v + ", pobieram",
                                                   "pobieranie nieudane: " + o.error.get<std::string>()}));
        ASSERT_FALSE(o.states.empty());
        // The last event names the version that failed, which takes the pages out of the
        // downloading phase.
        EXPECT_EQ(o.states.back(), (Json{{"phase", "failed"}, {"version", v}}));
        break;
    }
    if (row.end == E::Verified || row.end == E::DownloadFailed) {
      std::vector<double> progress;
      for (auto& s : o.states)
        if (s["phase"] == "downloading") progress.push_back(s["progress"].get<double>());
      // Progress may repeat a value but must not go back. For the logged percentages the
      // adjacent_find below also forbids repeats, so each is written at most once.
      EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
      EXPECT_TRUE(std::is_sorted(o.percents.begin(), o.percents.end()));
      EXPECT_EQ(std::adjacent_find(o.percents.begin(), o.percents.end()), o.percents.end());
      if (row.progress == Row::Progress::NoLength) {
        // Without an announced length no share can be worked out: the progress stays at 0.0 and no
        // percentage is logged.
        for (double p : progress) EXPECT_EQ(p, 0.0);
        EXPECT_TRUE(o.percents.empty());
      } else if (row.progress == Row::Progress::KnownLength && row.end == E::Verified) {
        // back() is valid here, because a verified row has at least one state and all of its
        // states were checked to be downloading.
        EXPECT_EQ(progress.back(), 1.0);
        ASSERT_FALSE(o.percents.empty());
        EXPECT_EQ(o.percents.back(), 100);
      }
    }
  }
  // The refused redirect never reached the plain port; the first endpoint
  // down was skipped for the second.
  for (auto& e : server.events()) EXPECT_NE(e.value("ev", ""), "plain_request");
}

}  // namespace
