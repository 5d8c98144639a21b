// tqv_update_check --version CURRENT --key-setting TEXT --endpoint URL [--endpoint URL]
//                  [--ca F] [--data-dir D] [--connect-timeout-ms N] [--stall-timeout-ms N]
// One update cycle of an application of version CURRENT whose installation
// step accepts any target and package, prints the package and ends the job
// without error. stdout, one JSON object a line:
//   {"t":"page-event","event":"update-status"|"update-state","payload":{…}}
//   {"t":"verified","version":V,"bytes":N,"sha256":HEX}
//   {"t":"done","error":null|TEXT}            (always last)
// update.log goes to D/logs (D: a fresh folder under the temporary folder
// when not given). Exit 0 after "done", 2 on bad usage.
#include <sodium.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <string>

#include <fmt/format.h>

#include "async/async.hpp"
#include "records/json_write.hpp"
#include "support/updater_stand_in.hpp"
#include "updater/cycle.hpp"
#include "updater/job.hpp"

namespace upd = farlin_remote_lib::updater;
namespace async = tqv_core::async;

namespace {

// Held by print_line for a whole line, because page events can come from the runtime's threads
// while main prints too.
std::mutex g_out;

// Writes the text, the newline and the flush under one lock, so two JSON objects never share a
// line. The flush matters on a pipe, where stdout is otherwise buffered in blocks and a reader
// would wait for lines already written.
void print_line(const std::string& line) {
  std::lock_guard lock(g_out);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// The result carries its own quotes, so the format strings below place it without any around it.
std::string json_str(std::string_view s) {
  std::string out;
  tqv_core::records::write_json_string(out, s);
  return out;
}

// Both checks accept, so a cycle that gets as far as a verified package reaches finish(), which
// reports it instead of installing it.
class PrintingInstall final : public upd::InstallStep {
 public:
  std::expected<void, std::string> check_target() override { return {}; }
  std::expected<void, std::string> check_package(const upd::Release&, const upd::VerifiedPackage&) override {
    return {};
  }
  // Hashes the package bytes as they were handed over, prints the "verified" line and ends without
  // error. Release and package are taken by value, so the coroutine owns them for as long as it
  // runs.
  boost::asio::awaitable<std::optional<std::string>> finish(upd::AppHandle&, upd::Release release,
                                                            upd::VerifiedPackage package) override {
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(digest, package.bytes.data(), package.bytes.size());
    std::string hex;
    // Two digits a byte with the leading zero kept: 0x0a becomes "0a", and the 32 bytes give 64
    // characters.
    for (auto b : digest) hex += fmt::format("{:02x}", b);
    print_line(fmt::format(R"({{"t":"verified","version":{},"bytes":{},"sha256":"{}"}})", json_str(release.version),
                           package.bytes.size(), hex));
    co_return std::nullopt;
  }
  // finish() does not come here; a caller that does gets an error, not a false success.
  std::expected<void, std::string> install(const upd::Release&, const upd::VerifiedPackage&,
                                           upd::CommitGate&) override {
    return std::unexpected(std::string("no installation here"));
  }
};

// The application the cycle runs for: its page events go to stdout and its install step is
// PrintingInstall, which lives as long as the application.
class CheckApp final : public tqv_test::UpdaterStandIn {
 public:
  CheckApp(std::string version, std::filesystem::path data_dir, upd::UpdaterSettings settings, async::Runtime& rt)
      : UpdaterStandIn(rt, std::move(version), std::move(data_dir), std::move(settings)) {}

  // The payload goes in as it is, so it must already be valid JSON; only the event name is quoted
  // here.
  void emit_all(std::string_view event, const std::string& payload) override {
    print_line(fmt::format(R"({{"t":"page-event","event":{},"payload":{}}})", json_str(event), payload));
  }
  upd::InstallStep& install_step() override { return install_; }

 private:
  PrintingInstall install_;
};

int usage() {
  std::cerr << "usage: tqv_update_check --version CURRENT --key-setting TEXT --endpoint URL [--endpoint URL] [--ca F]"
               " [--data-dir D] [--connect-timeout-ms N] [--stall-timeout-ms N]\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::optional<std::string> version, key, data_dir;
  upd::UpdaterSettings settings;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Each option takes a value, so a name without one is bad usage before the name is even looked
    // at.
    if (i + 1 >= argc) return usage();
    std::string v = argv[++i];
    // std::stoul throws on text that is no number or is out of range; that ends as bad usage too.
    try {
      if (a == "--version") version = v;
      else if (a == "--key-setting") key = v;
      else if (a == "--endpoint") settings.endpoints.push_back(v);
      else if (a == "--ca") settings.extra_ca = v;
      else if (a == "--data-dir") data_dir = v;
      else if (a == "--connect-timeout-ms") settings.limits.connect = std::chrono::milliseconds(std::stoul(v));
      else if (a == "--stall-timeout-ms") settings.limits.stall = std::chrono::milliseconds(std::stoul(v));
      else return usage();
    } catch (...) {
      return usage();
    }
  }
  if (!version || !key || settings.endpoints.empty()) return usage();
  settings.public_key = *key;
  std::filesystem::path dir;
  if (data_dir) {
    dir = *data_dir;
  } else {
    // mkdtemp writes the chosen name over the X's, hence a writable array and not a pointer to a
    // literal. The folder is left in place after the run, with its log.
    char tmpl[] = "/tmp/tqv_update_check.XXXXXX";
    if (!mkdtemp(tmpl)) return 2;
    dir = tmpl;
  }
  // update.log lies beside identity.json, which a data-directory override
  // puts in the data directory itself.
  ::setenv("TQV_DATA_DIR", dir.c_str(), 1);

  // Declared before the application, which holds a reference to it, and so destroyed after main's
  // own pointer to the application.
  async::Runtime rt({.threads = 2, .blocking_threads = 2});
  upd::App app = std::make_shared<CheckApp>(*version, dir, std::move(settings), rt);
  std::optional<std::string> error;
  // Wraps the real job to keep its result: the cycle gets the same value, and main reads the copy
  // in error for the "done" line.
  upd::JobFn job = [&error](upd::AppHandle& a) -> boost::asio::awaitable<std::optional<std::string>> {
    auto running = upd::run_update_job(a);
    error = co_await std::move(running);
    co_return error;
  };
  auto cycle = async::spawn(rt.executor(), upd::run_update_cycle(app, job), "check");
  // Blocks main while the runtime's threads run the cycle; error is read after this wait.
  cycle.wait_for(std::chrono::hours(1));
  // No error prints the bare word null; a text is quoted and escaped by json_str.
  print_line(fmt::format(R"({{"t":"done","error":{}}})", error ? json_str(*error) : "null"));
  return 0;
}
