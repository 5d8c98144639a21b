/*
 * Signs real files with the minisign command-line tool and checks that the updater's parser and
 * verifiers accept the result. The fixture prepares one prehashed and one legacy signature; the
 * tests pass them on unchanged, or rebuilt with a single line altered, and match a fragment of the
 * refusal message. Verification is tried on a whole buffer, in pieces, and through a separate
 * command-line program judged by its exit code and output. The minisign tool must be runnable from
 * the shell, because a failed key or signing command throws before the checks begin.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <sys/wait.h>

#include "minisign_fixture.hpp"
#include "support/temp_dir.hpp"
#include "updater/minisign.hpp"

namespace upd = farlin_remote_lib::updater;
using tqv_test::read_file;
using tqv_test::write_file;

namespace {

// The span borrows the string's bytes. A temporary passed inside a call lives until that full
// expression ends, but a span kept longer needs a named string behind it.
std::span<const std::uint8_t> as_bytes(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Replaces line `n` (0-based) of a signature file.
std::string with_line(const std::string& sig, std::size_t n, const std::string& line) {
  // Only text closed by a newline counts as a line; a tail after the last newline is dropped, and
  // each kept line gets its newline back.
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t nl; (nl = sig.find('\n', start)) != std::string::npos; start = nl + 1)
    lines.push_back(sig.substr(start, nl - start));
  // at() throws when the signature has fewer lines, so a wrong index can't pass unnoticed.
  lines.at(n) = line;
  std::string out;
  for (auto& l : lines) out += l + "\n";
  return out;
}

// Line n must exist: a failed find yields npos, and npos + 1 wraps to 0, which would restart the
// search at the first line.
std::string line_of(const std::string& sig, std::size_t n) {
  std::size_t start = 0;
  for (std::size_t i = 0; i < n; ++i) start = sig.find('\n', start) + 1;
  return sig.substr(start, sig.find('\n', start) - start);
}

// Flips one bit of the Base64 payload's decoded bytes at `offset`.
std::string flip(const std::string& b64line, std::size_t offset) {
  // Decoded bytes never outnumber their Base64 characters, so the text's length is enough room
  // until the resize below.
  std::vector<unsigned char> raw(b64line.size());
  std::size_t len = 0;
  sodium_base642bin(raw.data(), raw.size(), b64line.data(), b64line.size(), nullptr, &len, nullptr,
                    sodium_base64_VARIANT_ORIGINAL);
  raw.resize(len);
  // The changed bytes are encoded again, so the line stays valid Base64 and a refusal must come
  // from its content.
  raw.at(offset) ^= 1;
  return tqv_test::base64_std(std::string(raw.begin(), raw.end()));
}

struct Run {
  int code;
  std::string out;
};

// The arguments go to the shell as they are, so callers quote paths themselves. Standard error is
// merged into the output, which lets tests search it for messages.
Run run_tool(const std::string& args) {
  std::string cmd = std::string(TQV_MINISIGN_VERIFY) + " " + args + " 2>&1";
  Run r{-1, {}};
  FILE* p = popen(cmd.c_str(), "r");
  char buf[512];
  while (std::size_t n = fread(buf, 1, sizeof buf, p)) r.out.append(buf, n);
  int status = pclose(p);
  // pclose returns a wait status, not the exit code; a program ended by a signal is reported as
  // -1.
  r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

class Minisign : public ::testing::Test {
 protected:
  void SetUp() override {
    write_file(file, std::string(100000, 'x') + "end");
    prehashed = keys.sign(file, "version:0.1.13 file:pkg.bin");
    legacy_file = dir / "legacy.bin";
    write_file(legacy_file, "legacy package");
    legacy = keys.sign(legacy_file, "version:0.1.13", true);
    key = *upd::parse_public_key_setting(keys.setting());
  }
  // Must stay ahead of keys and file: members are initialised in declaration order, and both build
  // their paths from it.
  tqv_test::TempDir dir;
  tqv_test::MinisignKeys keys{dir / "k1"};
  std::filesystem::path file = dir / "pkg.bin";
  std::filesystem::path legacy_file;
  std::string prehashed, legacy;
  upd::MinisignKey key;
};

TEST_F(Minisign, AcceptsWhatTheToolSignsBothForms) {
  EXPECT_EQ(upd::verify_package(key, prehashed, as_bytes(read_file(file)), "0.1.13"), "version:0.1.13 file:pkg.bin");
  EXPECT_EQ(upd::verify_package(key, legacy, as_bytes(read_file(legacy_file)), "0.1.13"), "version:0.1.13");
  ASSERT_TRUE(upd::parse_signature(prehashed)->prehashed);
  ASSERT_FALSE(upd::parse_signature(legacy)->prehashed);
  // The key file itself reads the same as the setting.
  auto from_file = upd::parse_public_key_file(read_file(keys.pub()));
  ASSERT_TRUE(from_file);
  EXPECT_EQ(from_file->key, key.key);

  // Fed in uneven pieces as a download delivers them.
  auto sig = upd::parse_signature(prehashed);
  auto v = upd::PackageVerifier::make(key, *sig);
  ASSERT_TRUE(v);
  auto data = read_file(file);
  // The 100003 bytes go in as twelve pieces of 7777 and a last one of 6679, which is why the
  // length is capped by min.
  for (std::size_t i = 0; i < data.size(); i += 7777)
    v->feed(as_bytes(data).subspan(i, std::min<std::size_t>(7777, data.size() - i)));
  EXPECT_TRUE(v->finish(as_bytes(data), "0.1.13"));
}

TEST_F(Minisign, RefusesEveryChange) {
  auto data = read_file(file);
  auto changed = data;
  // Turns one 'x' into 'y' and keeps the length, so only the content differs.
  changed[500] ^= 1;
  tqv_test::MinisignKeys other(dir / "k2");
  auto other_key = *upd::parse_public_key_setting(other.setting());
  auto sig_line = line_of(prehashed, 1);
  auto global_line = line_of(prehashed, 3);

  struct Case {
    const char* name;
    std::string sig;
    std::string data;
    const upd::MinisignKey* key;
    std::string version;
    std::string error_part;
  };
  // Flip offsets follow the decoded signature line: two bytes of algorithm, eight of key id, then
  // the signature, so 3 hits the key id and 40 the signature. Version 0.1.1 is a prefix of the
  // signed 0.1.13 and would slip through a plain substring search. For three lines, rfind starts
  // before the final newline, so the cut falls right after the third line.
  const Case cases[] = {
      {"changed file", prehashed, changed, &key, "0.1.13", "pakiet nie zgadza się"},
      {"changed legacy file", legacy, "legacy packagE", &key, "", "pakiet nie zgadza się"},
      {"changed comment", with_line(prehashed, 2, "trusted comment: version:0.1.14 file:pkg.bin"), data, &key, "",
       "zaufany komentarz"},
      {"changed global signature", with_line(prehashed, 3, flip(global_line, 10)), data, &key, "",
       "zaufany komentarz"},
      {"changed signature bytes", with_line(prehashed, 1, flip(sig_line, 40)), data, &key, "", "pakiet nie zgadza"},
      {"changed key id", with_line(prehashed, 1, flip(sig_line, 3)), data, &key, "", "złożony kluczem"},
      {"other key", prehashed, data, &other_key, "", "złożony kluczem"},
      {"older release signed", prehashed, data, &key, "0.1.14", "nie wskazuje wersji 0.1.14"},
      {"version only as a prefix", prehashed, data, &key, "0.1.1", "nie wskazuje wersji 0.1.1"},
      {"unknown algorithm", with_line(prehashed, 1, [&] {
         // Flipping the lowest bit turns E (0x45) into D (0x44) and D into E, so two flips swap
         // the letters.
         auto l = sig_line;
         return flip(flip(l, 0), 1);  // "ED" -> "DE"
       }()),
       data, &key, "", "nieobsługiwany algorytm"},
      {"CRLF lines", [&] {
         std::string s;
         for (char c : prehashed) s += c == '\n' ? std::string("\r\n") : std::string(1, c);
         return s;
       }(),
       data, &key, "", "podpis"},
      {"Base64 with a blank", with_line(prehashed, 1, " " + sig_line), data, &key, "", "niepoprawna linia podpisu"},
      {"three lines", prehashed.substr(0, prehashed.rfind('\n', prehashed.size() - 2) + 1), data, &key, "",
       "to nie jest plik podpisu"},
      {"empty", "", data, &key, "", "to nie jest plik podpisu"},
  };
  for (const auto& c : cases) {
    auto r = upd::verify_package(*c.key, c.sig, as_bytes(c.data), c.version);
    // Stops the test here, since error() may not be read from a result that holds a value.
    ASSERT_FALSE(r) << c.name;
    EXPECT_NE(r.error().find(c.error_part), std::string::npos) << c.name << ": " << r.error();
  }
}

// A key payload is 42 bytes: a two-letter algorithm, eight of key id and 32 of key. The cases
// break one layer after another, from the outer Base64 to the header line, length and algorithm.
TEST(MinisignKey, RefusesUnreadableSettings) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "brak klucza"},
      {"not base64!", "nie jest poprawnym Base64"},
      {tqv_test::base64_std("untrusted comment: x\n"), "to nie jest plik klucza"},
      {tqv_test::base64_std("untrusted comment: x\nRWQ=\n"), "zła długość"},
      {tqv_test::base64_std("untrusted comment: x\n" + tqv_test::base64_std("Xy" + std::string(40, 'a')) + "\n"),
       "nieobsługiwany algorytm"},
      {tqv_test::base64_std("comment: x\n" + tqv_test::base64_std("Ed" + std::string(40, 'a')) + "\n"),
       "to nie jest plik klucza"},
  };
  for (auto& [setting, part] : cases) {
    auto r = upd::parse_public_key_setting(setting);
    ASSERT_FALSE(r) << setting;
    EXPECT_NE(r.error().find(part), std::string::npos) << r.error();
  }
  auto ok = upd::parse_public_key_setting(
      tqv_test::base64_std("untrusted comment: x\n" + tqv_test::base64_std("Ed" + std::string(40, 'a')) + "\n"));
  ASSERT_TRUE(ok);
  // The letter 'a' is 0x61, so eight of them print as sixteen digits. Being all alike, they don't
  // pin down the byte order.
  EXPECT_EQ(upd::key_id_text(ok->key_id), "6161616161616161");
}

// Exit code 0 means accepted, 1 a refused signature and 2 wrong usage.
TEST_F(Minisign, TheTestProgram) {
  const auto f = tqv_test::shell_quote(file.string());
  const auto s = tqv_test::shell_quote(file.string() + ".minisig");
  auto ok = run_tool("--key-file " + tqv_test::shell_quote(keys.pub().string()) + " --sig " + s + " " + f);
  EXPECT_EQ(ok.code, 0);
  EXPECT_EQ(ok.out, "version:0.1.13 file:pkg.bin\n");
  // The setting needs no quoting: standard Base64 uses only letters, digits, +, / and =.
  auto by_setting = run_tool("--key-setting " + keys.setting() + " --sig " + s + " --version 0.1.13 " + f);
  EXPECT_EQ(by_setting.code, 0) << by_setting.out;
  auto rollback = run_tool("--key-setting " + keys.setting() + " --sig " + s + " --version 0.1.20 " + f);
  EXPECT_EQ(rollback.code, 1);
  EXPECT_NE(rollback.out.find("nie wskazuje wersji 0.1.20"), std::string::npos);
  auto legacy_ok = run_tool("--key-setting " + keys.setting() + " --sig " +
                            tqv_test::shell_quote(legacy_file.string() + ".minisig") + " " +
                            tqv_test::shell_quote(legacy_file.string()));
  EXPECT_EQ(legacy_ok.code, 0);
  // Wrong usage in turn: no key, two key sources at once, an option without its value, and an
  // unknown option.
  EXPECT_EQ(run_tool("--sig " + s + " " + f).code, 2);
  EXPECT_EQ(run_tool("--key-file a --key-setting b --sig " + s + " " + f).code, 2);
  EXPECT_EQ(run_tool("--key-file").code, 2);
  EXPECT_EQ(run_tool("--bogus x").code, 2);
}

}  // namespace
