// The About facts (os-release fixtures, target, signer, the probe's failure,
// the key order the command writes) and the release notes against the
// loopback update server.
#include <gtest/gtest.h>

#include <sys/utsname.h>

#include <cstdio>
#include <future>
#include <thread>

#include "async/async.hpp"
#include "recording_app.hpp"
#include "signal_server.hpp"
#include "support/cert_suite.hpp"
#include "support/temp_dir.hpp"
#include "update_server.hpp"
#include "updater/about.hpp"
#include "updater/https_get.hpp"
#include "updater/manifest.hpp"
#include "updater/quit.hpp"
#include "updater/release_notes.hpp"
#include "updater/text_decode.hpp"

namespace upd = farlin_remote_lib::updater;
namespace async = tqv_core::async;
using namespace std::chrono_literals;

namespace {

// Packs three bytes into a 24-bit group and writes it as four characters of 6 bits each; one or
// two leftover bytes are padded with '='. Traced with the body "{} x": "{} " is a full group and
// gives "e30g", then 'x' (0x78) is left over, its top 6 bits are 30 ('e') and the rest 0 ('A'), so
// the result is "e30geA==".
std::string b64(std::string_view bytes) {
  static const char* t = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  // The test adds to i instead of subtracting from size(), which is unsigned and would wrap for
  // bodies shorter than two bytes.
  for (; i + 2 < bytes.size(); i += 3) {
    // The casts matter for bytes from 0x80 up, such as the BOM or 0xB1 in the rows below: a signed
    // char would extend its sign and set bits that belong to the rest of the group.
    unsigned v = (unsigned char)bytes[i] << 16 | (unsigned char)bytes[i + 1] << 8 | (unsigned char)bytes[i + 2];
    out += {t[v >> 18], t[(v >> 12) & 63], t[(v >> 6) & 63], t[v & 63]};
  }
  // Here i is a multiple of 3 and at most two bytes remain. With none left neither branch runs, so
  // an empty body encodes to an empty string.
  if (bytes.size() - i == 1) {
    unsigned v = (unsigned char)bytes[i] << 16;
    out += {t[v >> 18], t[(v >> 12) & 63], '=', '='};
  } else if (bytes.size() - i == 2) {
    unsigned v = (unsigned char)bytes[i] << 16 | (unsigned char)bytes[i + 1] << 8;
    out += {t[v >> 18], t[(v >> 12) & 63], t[(v >> 6) & 63], '='};
  }
  return out;
}

TEST(About, OsReleaseFixtures) {
  tqv_test::TempDir dir;
  struct Row {
    const char* name;
    // nullopt means that the file does not exist, which is a different case from a file without
    // the key: a missing first file leads to the fallback, a present one does not.
    std::optional<std::string> primary, fallback;
    std::string expected;
  };
  // In the single-quote row the file holds 'It\'s', and the expected It\s keeps the backslash but
  // none of the quotes. In the last row each of the two invalid bytes becomes its own U+FFFD (EF
  // BF BD). A missing, empty or blank value ends as "Linux", and so does a first file without the
  // key, even when the fallback has one.
  const std::vector<Row> rows = {
      {"double quotes", "NAME=Debian\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n", {}, "Debian GNU/Linux 12 (bookworm)"},
      {"single quotes keep backslashes", "PRETTY_NAME='It\\'s'\n", {}, "It\\s"},
      {"escapes inside double quotes", R"(PRETTY_NAME="A \"B\" \$C \\D \`E`)" "\"\n", {}, R"(A "B" $C \D `E`)"},
      {"unquoted", "PRETTY_NAME=Arch\n", {}, "Arch"},
      {"comments and later assignment", "# PRETTY_NAME=\"no\"\nPRETTY_NAME=\"one\"\nPRETTY_NAME=\"two\"\n", {}, "two"},
      {"trimmed, also Unicode white space", "PRETTY_NAME=\"\xC2\xA0 Fedora 40\t\xE3\x80\x80\"\n", {}, "Fedora 40"},
      {"crlf line ends", "PRETTY_NAME=\"Win Line\"\r\n", {}, "Win Line"},
      {"missing key", "NAME=Debian\n", {}, "Linux"},
      {"blank value", "PRETTY_NAME=\"   \"\n", {}, "Linux"},
      {"empty value", "PRETTY_NAME=\n", {}, "Linux"},
      {"no file at all", {}, {}, "Linux"},
      {"fallback file when the first is missing", {}, "PRETTY_NAME=\"From usr lib\"\n", "From usr lib"},
      {"the first file wins even without the key", "NAME=x\n", "PRETTY_NAME=\"other\"\n", "Linux"},
      {"bytes that are not UTF-8", "PRETTY_NAME=\"Caf\xE9 \xFF OS\"\n", {}, "Caf\xEF\xBF\xBD \xEF\xBF\xBD OS"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto a = dir / "os-release", b = dir / "usr-os-release";
    // Both files are removed before each row, since a row with nullopt would otherwise read what
    // an earlier row left behind.
    std::filesystem::remove(a);
    std::filesystem::remove(b);
    if (row.primary) tqv_test::write_file(a, *row.primary);
    if (row.fallback) tqv_test::write_file(b, *row.fallback);
    EXPECT_EQ(upd::os_version_from(a, b), row.expected);
  }
  // The system's own file, read the way os-release(5) says it may be: by
  // the shell.
  std::string shell_says;
  // The shell tries the two paths in the order the rows above require, and sources at most one.
  // printf %s adds no line end, so the output can be compared byte for byte.
  if (FILE* p = ::popen("if [ -r /etc/os-release ]; then . /etc/os-release; elif [ -r /usr/lib/os-release ]; then"
                        " . /usr/lib/os-release; fi; printf %s \"$PRETTY_NAME\"",
                        "r")) {
    char buf[512];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) shell_says.append(buf, n);
    ::pclose(p);
  }
  // With neither file readable, or no name in it, the shell prints nothing, and the expected
  // answer becomes the same "Linux" that the fixtures use.
  EXPECT_EQ(upd::os_version(), shell_says.empty() ? "Linux" : shell_says);
  EXPECT_EQ(upd::signer_subject(), std::nullopt);
}

// The fixture shares its name with upd::AboutInfo, so the result type has to be written with its
// namespace inside these tests. runtime is declared before app, which gets a pointer to it;
// members are destroyed in reverse order, so the runtime outlives the fixture's own reference to
// the app.
class AboutInfo : public ::testing::Test {
 protected:
  async::Runtime runtime{{.threads = 2, .blocking_threads = 2}};
  tqv_test::TempDir dir;
  std::shared_ptr<tqv_test::RecordingApp> app =
      std::make_shared<tqv_test::RecordingApp>(dir.path(), "0.1.12-rc.1+b7", &runtime);

  // Spawns about_info on the runtime and blocks the test thread for up to 10 s. Without a result
  // the caller gets an empty AboutInfo, so its field checks fail instead of a null result being
  // dereferenced.
  upd::AboutInfo run(upd::AboutProbe probe = upd::about_probe) {
    auto h = async::spawn(runtime.executor(), upd::about_info(*app, std::move(probe)), "about");
    EXPECT_TRUE(h.wait_for(10s));
    return h.result() ? *h.result() : upd::AboutInfo{};
  }
};

TEST_F(AboutInfo, FactsInOrderAndAFailedProbe) {
  auto facts = run();
  EXPECT_EQ(facts.version, "0.1.12-rc.1+b7");
  EXPECT_EQ(facts.built, "2026-10-22");
  // The machine this test runs on is the one it was built for.
  struct utsname machine {};
  // Fatal on failure because the next line builds the expected target from machine.machine; on an
  // x86_64 machine that gives "linux-x86_64".
  ASSERT_EQ(::uname(&machine), 0);
  const std::string target = std::string("linux-") + machine.machine;
  EXPECT_EQ(facts.target, target);
  EXPECT_EQ(upd::kPlatformKey, target) << "the manifest entry this build asks for";
  EXPECT_EQ(facts.os, upd::os_version());
  EXPECT_EQ(facts.signed_by, std::nullopt);

  // A probe that throws costs just what the probe supplies: the system name turns empty and the
  // signer absent, while the target is still filled in and about_info still completes.
  auto failed = run([]() -> std::pair<std::string, std::optional<std::string>> { throw std::runtime_error("x"); });
  EXPECT_EQ(failed.os, "");
  EXPECT_EQ(failed.signed_by, std::nullopt);
  EXPECT_EQ(failed.target, target);

  // Two at once: two probes, two answers.
  std::atomic<int> probes{0};
  // The sleep gives the two calls time to overlap. The counter is atomic because the probe may run
  // on two threads at once, and it is captured by reference, so both calls are waited for before
  // the test goes on.
  auto probe = [&probes]() {
    ++probes;
    std::this_thread::sleep_for(50ms);
    return std::pair<std::string, std::optional<std::string>>("X", "Signer");
  };
  auto a = async::spawn(runtime.executor(), upd::about_info(*app, probe), "a");
  auto b = async::spawn(runtime.executor(), upd::about_info(*app, probe), "b");
  ASSERT_TRUE(a.wait_for(10s) && b.wait_for(10s));
  // A count of 2 shows that the second call neither joins the first one's probe nor reuses its
  // answer.
  EXPECT_EQ(probes.load(), 2);
  EXPECT_EQ(a.result()->signed_by, "Signer");
}

TEST(TextDecode, EncodingStandardRules) {
  struct Row {
    const char* name;
    std::string body, type, expected;
  };
  // A BOM outranks the charset parameter, and without either, or with an unknown label, the body
  // is read as UTF-8. The UTF-16 bodies give their length of 6 because they contain NUL bytes, at
  // which a plain literal would be cut off. The cut sequence E2 82 yields one U+FFFD, but the
  // surrogate ED A0 80 yields three, since A0 cannot follow ED and each byte is then bad by
  // itself. The literal "a\xFF" "b" is split so that the b is not read as a hex digit.
  const std::vector<Row> rows = {
      {"utf-8 by default", "za\xC5\xBC\xC3\xB3\xC5\x82\xC4\x87", "application/json", "zażółć"},
      {"utf-8 bom dropped", "\xEF\xBB\xBFok", "text/plain; charset=iso-8859-2", "ok"},
      {"utf-16le bom decides", std::string("\xFF\xFEo\0k\0", 6), "application/json; charset=utf-8", "ok"},
      {"utf-16be bom", std::string("\xFE\xFF\0o\0k", 6), "", "ok"},
      {"iso-8859-2", "\xB1\xE6", "application/json; charset=iso-8859-2", "ąć"},
      {"quoted, upper-case label", "\xB1", "application/json; Charset=\"ISO-8859-2\"", "ą"},
      {"latin1 is windows-1252", "\x80\xE9", "text/plain;charset=latin1", "€é"},
      {"unknown label means utf-8", "\xC3\xA9", "text/plain; charset=klingon", "é"},
      {"no charset parameter", "\xC3\xA9", "application/json", "é"},
      {"not a media type", "\xC3\xA9", "charset=latin1", "é"},
      {"bad bytes become U+FFFD", "a\xFF" "b\xE2\x82", "application/json", "a\xEF\xBF\xBD" "b\xEF\xBF\xBD"},
      {"surrogates are ill-formed", "\xED\xA0\x80", "", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // decode_body takes unsigned bytes. The span owns nothing and views row.body, which lives as
    // long as the table.
    auto bytes = std::span(reinterpret_cast<const unsigned char*>(row.body.data()), row.body.size());
    EXPECT_EQ(upd::decode_body(bytes, row.type), row.expected);
  }
}

class ReleaseNotes : public tqv_test::CertSuite<> {
 protected:
  // Builds settings that trust the test CA and use short limits. The 2 s connect limit and 3 s
  // manifest limit keep a stalled answer well inside the 10 s that the stall test allows.
  upd::UpdaterSettings settings(std::vector<std::string> endpoints) {
    upd::UpdaterSettings s;
    s.endpoints = std::move(endpoints);
    s.extra_ca = certs_->path() / "ca.pem";
    s.limits.connect = 2s;
    s.limits.manifest_total = 3s;
    s.limits.stall = 3s;
    return s;
  }
  // Returns the paths of all requests reported so far, in order of arrival. The list grows for as
  // long as the server lives, so callers note its size first and look at what was added.
  std::vector<std::string> requested() {
    std::vector<std::string> out;
    for (auto& e : server.events())
      if (e.value("ev", "") == "request") out.push_back(e["path"]);
    return out;
  }
  // googletest builds a new fixture for each test, so every test starts with its own server and an
  // empty request history.
  tqv_test::UpdateServer server{certs_->path() / "server.pem", certs_->path() / "server.key"};
};

TEST_F(ReleaseNotes, EndpointsInOrderAndWhatTheyAnswer) {
  const std::string first = server.url("/download/latest.json"), second = server.url("/remote/download/latest.json");
  // Nothing is expected to listen on port 1, so this endpoint fails at the connection, before any
  // HTTP answer exists.
  const std::string refused = "https://localhost:1/download/latest.json";
  using tqv_test::Json;
  // type is a Json value and not a string so that a row can pass nullptr, which is how the "no
  // content type" row asks for an answer without that header.
  auto raw = [](int status, std::string body, Json type = "application/json") {
    return Json{{"kind", "raw"}, {"status", status}, {"type", type}, {"body_b64", b64(body)}};
  };
  struct Row {
    const char* name;
    Json faults;
    bool first_refused = false;
    std::expected<upd::ReleaseNotes, std::string> expected;  // error: a part of the text
    std::vector<std::string> requests;
  };
  const std::string m1 = "/download/latest.json", m2 = "/remote/download/latest.json";
  const upd::ReleaseNotes ok{"0.1.13", "Poprawki \xC5\xBC"};
  // The walk moves to the next endpoint when the connection fails. Any HTTP answer ends it,
  // whatever the status: a 404 page fails as bad JSON, and a 500 with a valid manifest succeeds.
  // JSON of another shape is no error either: an array, a string, or a numeric version with null
  // notes gives empty ReleaseNotes, not converted values.
  const std::vector<Row> rows = {
      {"the first answers; the second is not asked", Json::object(), false, ok, {m1}},
      {"the first refuses the connection", Json::object(), true, ok, {m2}},
      {"the first answers 404 with a page: its error, the second is not asked",
       {{"manifest", raw(404, "<html>nie ma</html>", "text/html")}}, false, std::unexpected(std::string("line 1 column")), {m1}},
      {"the first answers with text that is not JSON: the second is not asked",
       {{"manifest", Json{{"kind", "nonjson"}}}}, false, std::unexpected(std::string("line 1 column")), {m1}},
      {"both fail: the second's text", {{"manifest", raw(404, "<html/>")}, {"manifest2", raw(500, "")}}, true,
       std::unexpected(std::string("line 1 column")), {m2}},
      {"500 with a valid manifest", {{"manifest", Json{{"kind", "raw"}, {"status", 500}, {"manifest", true}}}}, false, ok, {m1}},
      {"version a number, notes null", {{"manifest", raw(200, R"({"version":13,"notes":null})")}}, false, upd::ReleaseNotes{}, {m1}},
      {"an array", {{"manifest", raw(200, "[1,2]")}}, false, upd::ReleaseNotes{}, {m1}},
      {"a string", {{"manifest", raw(200, "\"x\"")}}, false, upd::ReleaseNotes{}, {m1}},
      {"a line break after", {{"manifest", raw(200, "{\"version\":\"9\",\"notes\":\"n\"}\n")}}, false, upd::ReleaseNotes{"9", "n"}, {m1}},
      {"more members", {{"manifest", raw(200, R"({"a":1,"version":"9","notes":"n","z":[]})")}}, false, upd::ReleaseNotes{"9", "n"}, {m1}},
      {"a bom", {{"manifest", raw(200, "\xEF\xBB\xBF{\"version\":\"9\",\"notes\":\"n\"}")}}, false, upd::ReleaseNotes{"9", "n"}, {m1}},
      {"iso-8859-2 notes", {{"manifest", raw(200, "{\"version\":\"9\",\"notes\":\"\xB1\"}", "application/json; charset=iso-8859-2")}}, false,
       upd::ReleaseNotes{"9", "ą"}, {m1}},
      {"no content type", {{"manifest", raw(200, "{\"version\":\"9\",\"notes\":\"\xC4\x85\"}", nullptr)}}, false,
       upd::ReleaseNotes{"9", "ą"}, {m1}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    server.command({{"cmd", "release"}, {"version", "0.1.13"}, {"notes", "Poprawki \xC5\xBC"}});
    server.command({{"cmd", "faults"}, {"faults", row.faults}});
    // Taken before the fetch so that the requests of earlier rows can be skipped in the comparison
    // below.
    auto before = requested().size();
    auto got = upd::fetch_release_notes(settings({row.first_refused ? refused : first, second}));
    if (row.expected) {
      ASSERT_TRUE(got.has_value()) << got.error();
      EXPECT_EQ(*got, *row.expected);
    } else {
      ASSERT_FALSE(got.has_value());
      // The row holds a fragment because the full parser message also carries details such as the
      // column.
      EXPECT_NE(got.error().find(row.expected.error()), std::string::npos) << got.error();
    }
    // The server reports each request before it answers, but its lines
    // reach us on their own pipe: wait for the ones expected, then a little
    // for any that should not have come.
    for (int i = 0; i < 400 && requested().size() < before + row.requests.size(); ++i)
      std::this_thread::sleep_for(5ms);
    std::this_thread::sleep_for(100ms);
    auto all = requested();
    // Compares the part of the list that this row added, order included, so an extra request fails
    // the row just as a missing one does.
    EXPECT_EQ(std::vector<std::string>(all.begin() + static_cast<long>(before), all.end()), row.requests);
  }
}

TEST_F(ReleaseNotes, EmptyBodyTrailingTextStallAndOversizeAreRefusedInTime) {
  using tqv_test::Json;
  const std::string first = server.url("/download/latest.json");
  server.command({{"cmd", "release"}, {"version", "0.1.13"}});
  struct Row {
    const char* name;
    Json fault;
  };
  // All four must come back as errors. "{} x" starts with a complete object, so it shows that text
  // after the value is not ignored. The last body is 1024 spaces sent 2048 times, 2,097,152 bytes
  // in all.
  const std::vector<Row> rows = {
      {"empty body", {{"kind", "raw"}, {"status", 200}, {"body_b64", ""}}},
      {"further text after the value", {{"kind", "raw"}, {"status", 200}, {"body_b64", b64("{} x")}}},
      {"a stall", {{"kind", "stall"}}},
      {"2 MiB", {{"kind", "raw"}, {"status", 200}, {"body_b64", b64(std::string(1024, ' '))}, {"repeat", 2048}}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    server.command({{"cmd", "faults"}, {"faults", {{"manifest", row.fault}}}});
    auto t0 = std::chrono::steady_clock::now();
    auto got = upd::fetch_release_notes(settings({first}));
    EXPECT_FALSE(got.has_value());
    // The limits in settings() are 2 s and 3 s, so 10 s leaves room for a slow machine and still
    // catches a stall that no limit ends.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
  }
  // Plain http is refused outright.
  EXPECT_FALSE(upd::fetch_release_notes(settings({"http://127.0.0.1:" + std::to_string(server.http_port()) + "/"})));
}

// The quit of the program ends a transfer that waits for bytes (here a
// package stalled half way, with the 30 s stall limit still far off), and no
// transfer starts after it; the runtime's blocking pool then empties at once.
TEST_F(ReleaseNotes, AQuitEndsATransferUnderWayAndStartsNone) {
  using tqv_test::Json;
  // The limits are chosen so that none of them can be what ends the transfer: 1 MiB fits in the 2
  // MiB allowed, and the 30 s stall and 120 s total limits lie far beyond the 3 s in which the
  // quit has to work. The slow drip of 1000 pieces, 200 ms apart, would need about 200 s and never
  // looks stalled.
  server.command({{"cmd", "release"}, {"version", "0.1.13"}, {"bytes", 1 << 20}});
  upd::GetOptions options;
  options.ca_file = certs_->path() / "ca.pem";
  options.total = 120s;
  options.stall = 30s;
  options.max_bytes = 2 << 20;
  struct Row {
    const char* name;
    Json fault;
  };
  for (const Row& row : {Row{"stalled half way", {{"kind", "stall"}}},
                         Row{"dripping slowly", {{"kind", "drip"}, {"pieces", 1000}, {"delay_ms", 200}}}}) {
    SCOPED_TRACE(row.name);
    server.command({{"cmd", "faults"}, {"faults", {{"package", row.fault}}}});
    // Added to by the transfer's callback and read by the test thread, hence atomic.
    std::atomic<std::uint64_t> received{0};
    upd::PieceFn piece = [&](std::span<const std::uint8_t> b, std::optional<std::uint64_t>) { received += b.size(); };
    // The end time is taken on the transfer's own thread and handed over with the result, so the
    // printed delay does not include the time the test thread needs to wake up.
    std::promise<std::pair<std::expected<upd::GetResult, std::string>, std::chrono::steady_clock::time_point>> done;
    auto ended = done.get_future();
    std::thread t([&] {
      auto r = upd::https_get(server.url("/pkg/pkg.bin"), options, piece);
      done.set_value({std::move(r), std::chrono::steady_clock::now()});
    });
    // Waits up to 10 s (2000 times 5 ms) for the first bytes, so that the quit meets a transfer
    // already under way and not one that is still connecting.
    for (int i = 0; i < 2000 && received.load() == 0; ++i) std::this_thread::sleep_for(5ms);
    ASSERT_GT(received.load(), 0u) << "the transfer never started";
    const auto quit_at = std::chrono::steady_clock::now();
    upd::begin_quit();
    // The verdict is stored, not asserted at once. A failed ASSERT leaves the function, so the
    // thread must be joined and the quit taken back first.
    const bool in_time = ended.wait_for(3s) == std::future_status::ready;
    ended.wait();
    t.join();
    // The quit is a state of the whole process, and while it lasts https_get refuses to start. It
    // has to be cleared before the next row can run a transfer.
    upd::end_quit_for_tests();
    ASSERT_TRUE(in_time) << "still running 3 s after the quit";
    auto [result, at] = ended.get();
    ASSERT_FALSE(result.has_value());
    // The text tells an end by the quit apart from one by a limit or a network error.
    EXPECT_NE(result.error().find("program się zamyka"), std::string::npos) << result.error();
    std::printf("[ quit ] %s: the transfer ended %lld ms after the quit\n", row.name,
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(at - quit_at).count()));
  }

  // Here the quit comes first. The call must fail with the same text, and the unchanged request
  // count shows that it gave up before reaching the server.
  upd::begin_quit();
  const auto before = requested().size();
  auto refused = upd::https_get(server.url("/download/latest.json"), options);
  upd::end_quit_for_tests();
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().find("program się zamyka"), std::string::npos) << refused.error();
  // The server's lines arrive on a pipe of their own, so a request that was wrongly sent could
  // show up a little late.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(requested().size(), before) << "no request after the quit";
}

// Two fetches run on a runtime with two blocking threads, and each must deliver the full notes.
// The runtime is declared before the app that points to it, so it is destroyed after it.
TEST_F(ReleaseNotes, OnTheBlockingPoolTwoAtOnce) {
  server.command({{"cmd", "release"}, {"version", "0.1.13"}, {"notes", "n"}});
  async::Runtime runtime{{.threads = 2, .blocking_threads = 2}};
  tqv_test::TempDir dir;
  auto app = std::make_shared<tqv_test::RecordingApp>(dir.path(), "0.1.12", &runtime);
  // release_notes takes no settings of its own, so the endpoint, the CA and the short limits reach
  // it through the app.
  app->settings = settings({server.url("/download/latest.json")});
  auto a = async::spawn(runtime.executor(), upd::release_notes(*app), "a");
  auto b = async::spawn(runtime.executor(), upd::release_notes(*app), "b");
  ASSERT_TRUE(a.wait_for(20s) && b.wait_for(20s));
  EXPECT_EQ(a.result()->value(), (upd::ReleaseNotes{"0.1.13", "n"}));
  EXPECT_EQ(b.result()->value(), (upd::ReleaseNotes{"0.1.13", "n"}));
  EXPECT_TRUE(app->events().empty()) << "release notes touch no update state";
}

}  // namespace
