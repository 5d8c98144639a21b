// Check, download and verification of a 64 MiB package from the loopback
// update server, against `curl` and `minisign -V` of the same package in the
// same run: the time ratio and our extra peak memory per package byte.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>

#include <fmt/format.h>

#include "async/async.hpp"
#include "minisign_fixture.hpp"
#include "signal_server.hpp"
#include "support/temp_dir.hpp"
#include "support/updater_stand_in.hpp"
#include "update_server.hpp"
#include "updater/facility.hpp"
#include "updater/job.hpp"

namespace upd = farlin_remote_lib::updater;
namespace async = tqv_core::async;
using Clock = std::chrono::steady_clock;

namespace {

// 64 << 20 is 67108864 bytes. The same constant sizes the served release, checks what arrived and
// divides the memory growth, so changing it here keeps those three in step; the "64 MiB" in the
// printed result is fixed text.
constexpr std::uint64_t kBytes = 64ull << 20;

// Each step reports success at once and touches nothing, so no installation work can enter the
// measured time or memory.
class BenchInstall final : public upd::InstallStep {
 public:
  std::expected<void, std::string> check_target() override { return {}; }
  std::expected<void, std::string> check_package(const upd::Release&, const upd::VerifiedPackage&) override {
    return {};
  }
  boost::asio::awaitable<std::optional<std::string>> finish(upd::AppHandle&, upd::Release,
                                                            upd::VerifiedPackage) override {
    co_return std::nullopt;
  }
  std::expected<void, std::string> install(const upd::Release&, const upd::VerifiedPackage&,
                                           upd::CommitGate&) override {
    return {};
  }
};

class BenchApp final : public tqv_test::UpdaterStandIn {
 public:
  BenchApp(upd::UpdaterSettings s, async::Runtime& rt, std::filesystem::path dir)
      : UpdaterStandIn(rt, "0.1.12", std::move(dir), std::move(s)) {}
  upd::InstallStep& install_step() override { return install_; }

 private:
  BenchInstall install_;
};

// Reads the kernel's high-water mark of resident memory, not the current value, so a buffer
// already freed still counts. In "VmHWM:   20480 kB" the 6 characters of the label are cut off,
// stol skips the blanks and stops at the unit, giving 20480. Returns -1 when the line is not
// found.
long peak_rss_kib() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
  return -1;
}
// Writing 5 makes Linux lower the high-water mark to the present resident size. The temporary
// stream closes at the end of the statement, so the write has been flushed before the caller reads
// the mark again.
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

}  // namespace

int main() {
  tqv_test::TempDir dir;
  // The certificate files must exist before the server is constructed from them, and ca.pem is
  // used again by both the updater settings and curl.
  tqv_test::make_test_certs(dir.path());
  tqv_test::UpdateServer server(dir / "server.pem", dir / "server.key");
  // The offered version is above the 0.1.12 that is passed to check() below; if no release is
  // found, the run ends with "no release".
  server.command({{"cmd", "release"}, {"version", "0.1.13"}, {"bytes", kBytes}});

  upd::UpdaterSettings settings;
  settings.endpoints = {server.url("/download/latest.json")};
  settings.public_key = server.key_setting();
  settings.extra_ca = dir / "ca.pem";
  async::Runtime rt({.threads = 2, .blocking_threads = 2});
  auto app = std::make_shared<BenchApp>(settings, rt, dir.path());

  // Ours: the facility's check, download and verification, in memory.
  reset_peak();
  // Read after the reset, so this is the baseline with server, runtime and app already in place,
  // and only later growth is charged to the update.
  long before = peak_rss_kib();
  auto t0 = Clock::now();
  std::uint64_t got = 0;
  std::string error;
  std::string signature;
  // The captures live in the lambda object and not in the coroutine frame, so body has to stay
  // alive while the coroutine runs. Results leave through the captured locals, which main reads
  // after the wait.
  auto body = [&]() -> boost::asio::awaitable<void> {
    auto u = upd::Updater::make(settings, upd::kRequestLimit);
    if (!u) {
      error = u.error();
      co_return;
    }
    auto checking = u->check(*app, "0.1.12");
    auto found = co_await std::move(checking);
    if (!found || !*found) {
      error = found ? "no release" : found.error();
      co_return;
    }
    // Kept outside the coroutine because minisign later checks curl's copy against this same
    // signature.
    signature = (**found).signature;
    auto downloading = u->download(*app, **found, {});
    auto pkg = co_await std::move(downloading);
    if (!pkg) {
      error = pkg.error();
      co_return;
    }
    got = pkg->bytes.size();
  };
  auto h = async::spawn(rt.executor(), body(), "bench");
  h.wait_for(std::chrono::minutes(5));
  double ours = std::chrono::duration<double>(Clock::now() - t0).count();
  long after = peak_rss_kib();
  // An empty error text is not enough for success: got stays 0 until a package has been verified,
  // so an unfinished run fails here as well.
  if (!error.empty() || got != kBytes) {
    std::cerr << "bench_update_download: " << error << "\n";
    return 1;
  }

  // The reference: curl into a file, then minisign -V of that file.
  auto file = dir / "ref.bin";
  auto sig = dir / "ref.bin.minisig";
  tqv_test::write_file(sig, signature);
  // minisign -P takes the key line of the public-key file.
  std::string key_file(server.key_setting().size(), '\0');
  std::size_t key_len = 0;
  sodium_base642bin(reinterpret_cast<unsigned char*>(key_file.data()), key_file.size(), server.key_setting().data(),
                    server.key_setting().size(), nullptr, &key_len, nullptr, sodium_base64_VARIANT_ORIGINAL);
  key_file.resize(key_len);
  // Skips the first line, the comment of the public-key file. Without a newline, find returns
  // npos, adding 1 wraps to 0, and the whole text is kept.
  auto key_line = key_file.substr(key_file.find('\n') + 1);
  key_line = key_line.substr(0, key_line.find('\n'));
  // Started after the key and signature are prepared, so the reference time covers just the two
  // commands.
  auto t1 = Clock::now();
  tqv_test::run_or_throw("curl -sS --fail --cacert " + tqv_test::shell_quote((dir / "ca.pem").string()) + " -o " +
                         tqv_test::shell_quote(file.string()) + " " + server.url("/pkg/pkg.bin"));
  int vrc = std::system(("minisign -V -q -P " + tqv_test::shell_quote(key_line) + " -x " +
                         tqv_test::shell_quote(sig.string()) + " -m " + tqv_test::shell_quote(file.string())).c_str());
  if (vrc != 0) std::cerr << "minisign -V failed\n";
  double ref = std::chrono::duration<double>(Clock::now() - t1).count();

  // The readings are in KiB, hence the factor 1024. Growth of 65536 KiB gives 65536 * 1024 /
  // 67108864 = 1.00, one whole package held in memory.
  double extra = static_cast<double>(after - before) * 1024.0 / static_cast<double>(kBytes);
  // The targets are printed for the reader and do not affect the exit code.
  fmt::print("bench_update_download: 64 MiB package: ours {:.3f} s (check + download + verify), curl + minisign -V "
             "{:.3f} s, time ratio {:.2f} (target <= 1.5); extra peak memory {:.2f} x package (target <= 1.3)\n",
             ours, ref, ours / ref, extra);
  return 0;
}
