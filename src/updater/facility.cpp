/*
 * Turns checked settings into an Updater that first looks for a newer release and then fetches its
 * package. Network transfers run on the blocking pool while the coroutines wait, and failures come
 * back as text. check goes through the endpoints in order and stops at the first usable manifest;
 * download takes the release it returned, verifies the bytes in memory and asks the installation
 * step to accept them.
 */
#include "updater/facility.hpp"

#include <fmt/format.h>

#include "async/runtime.hpp"
#include "updater/failed_restart.hpp"
#include "updater/https_get.hpp"
#include "updater/manifest.hpp"
#include "updater/semver.hpp"

namespace farlin_remote_lib::updater {

namespace {

std::chrono::milliseconds at_most(std::chrono::milliseconds a, std::chrono::milliseconds b) { return a < b ? a : b; }

}  // namespace

// Settings are checked once, here, so check and download can count on a parsed key, at least one
// endpoint and https in every endpoint.
std::expected<Updater, std::string> Updater::make(UpdaterSettings settings, std::chrono::milliseconds request_limit) {
  auto key = parse_public_key_setting(settings.public_key);
  if (!key) return std::unexpected(key.error());
  if (settings.endpoints.empty()) return std::unexpected("brak adresów aktualizacji w ustawieniach");
  for (const auto& e : settings.endpoints)
    if (!is_https_url(e)) return std::unexpected(fmt::format("adres aktualizacji {} nie używa https", e));
  Updater u;
  u.settings_ = std::move(settings);
  u.key_ = *key;
  u.request_limit_ = request_limit;
  return u;
}

boost::asio::awaitable<std::expected<std::optional<Release>, std::string>> Updater::check(AppHandle& app,
                                                                                          std::string current) {
  auto mine = SemVer::parse(current);
  if (!mine) co_return std::unexpected(fmt::format("niepoprawna wersja programu \"{}\"", current));
  GetOptions options;
  options.ca_file = settings_.extra_ca;
  options.connect = settings_.limits.connect;
  // The shorter limit wins: request_limit_ can tighten the configured total but never extend it.
  options.total = at_most(settings_.limits.manifest_total, request_limit_);
  options.stall = settings_.limits.stall;
  options.max_bytes = settings_.limits.manifest_max_bytes;

  std::string last_error = "brak adresów aktualizacji";
  for (const auto& endpoint : settings_.endpoints) {
    // Endpoint and options are captured by value, so the pool thread works on its own copies.
    auto fetch = [endpoint, options]() -> std::expected<Release, std::string> {
      auto got = https_get(endpoint, options);
      if (!got) return std::unexpected(got.error());
      if (auto cs = check_charset(got->content_type); !cs) return std::unexpected(cs.error());
      return parse_manifest(std::string_view(reinterpret_cast<const char*>(got->body.data()), got->body.size()));
    };
    auto fetching = tqv_core::async::run_blocking(app.blocking_pool(), std::move(fetch));
    auto release = co_await std::move(fetching);
    if (!release) {
      last_error = release.error();
      // Only a failed fetch or an unusable manifest moves on to the next endpoint. A valid
      // manifest that offers nothing newer ends the check below, even if a later endpoint has
      // more.
      continue;
    }
    auto theirs = SemVer::parse(release->version);
    if (compare_precedence(*theirs, *mine) != std::strong_ordering::greater) co_return std::nullopt;
    if (auto failed = failed_restart_version(app.data_dir())) {
      auto bad = SemVer::parse(*failed);
      // A release must be newer than the one that failed to start, not just newer than this
      // program. With 0.1.12 running and 0.1.14 failed, 0.1.13 and 0.1.14 are refused and 0.1.15
      // passes. If the recorded text does not parse, only that exact version is refused.
      const bool newer = bad ? compare_precedence(*theirs, *bad) == std::strong_ordering::greater
                             : release->version != *failed;
      if (!newer)
        co_return std::unexpected(fmt::format(
            "wersja {} nie uruchomiła się po instalacji; czekam na nowszą lub na ponowne uruchomienie programu",
            *failed));
    }
    // The target's checks ask the package database: off the runtime's threads.
    auto check_target = [&step = app.install_step()] { return step.check_target(); };
    auto checking = tqv_core::async::run_blocking(app.blocking_pool(), std::move(check_target));
    if (auto target = co_await std::move(checking); !target) co_return std::unexpected(target.error());
    co_return std::move(*release);
  }
  co_return std::unexpected(last_error);
}

boost::asio::awaitable<std::expected<VerifiedPackage, std::string>> Updater::download(AppHandle& app,
                                                                                      const Release& release,
                                                                                      ChunkFn on_chunk) {
  // Signature, key and announced size are checked before the transfer, so a release that fails
  // here costs no download.
  auto sig = parse_signature(release.signature);
  if (!sig) co_return std::unexpected(sig.error());
  auto verifier = PackageVerifier::make(key_, std::move(*sig));
  if (!verifier) co_return std::unexpected(verifier.error());
  if (release.size && *release.size > settings_.limits.package_max_bytes)
    co_return std::unexpected(fmt::format("pakiet ma zapowiedziane {} B, więcej niż dozwolone {} B", *release.size,
                                          settings_.limits.package_max_bytes));
  GetOptions options;
  options.ca_file = settings_.extra_ca;
  options.connect = settings_.limits.connect;
  // A slow link still finishes a large package; the stall limit bounds a
  // transfer that hangs.
  options.total = package_time_limit(settings_.limits, release.size, at_most(settings_.limits.package_total, request_limit_));
  options.stall = settings_.limits.stall;
  options.max_bytes = settings_.limits.package_max_bytes;
  // Without an announced size this stays empty, and max_bytes is the bound on the length.
  options.exact_size = release.size;

  // The bytes stay in this job's memory; only a verified package leaves it.
  auto fetch = [&]() -> std::expected<VerifiedPackage, std::string> {
    // The captures are references into this coroutine's frame, which stays in place because the
    // coroutine waits for the fetch to end. on_chunk is called on a pool thread, once for each
    // piece, after the verifier has been fed.
    PieceFn piece = [&](std::span<const std::uint8_t> bytes, std::optional<std::uint64_t> length) {
      verifier->feed(bytes);
      if (on_chunk) on_chunk(bytes.size(), length);
    };
    auto got = https_get(release.url, options, piece);
    if (!got) return std::unexpected(got.error());
    // The verdict falls only once the whole body is there, and it also takes the release's
    // version. On an error the body is dropped with the fetch, and the caller gets only the text.
    auto comment = verifier->finish(got->body, release.version);
    if (!comment) return std::unexpected(comment.error());
    VerifiedPackage pkg;
    pkg.bytes = std::move(got->body);
    pkg.trusted_comment = std::move(*comment);
    return pkg;
  };
  auto fetching = tqv_core::async::run_blocking(app.blocking_pool(), std::move(fetch));
  auto pkg = co_await std::move(fetching);
  if (!pkg) co_return std::unexpected(pkg.error());
  // The installation step sees the package only after verification; its refusal fails the
  // download.
  if (auto ok = app.install_step().check_package(release, *pkg); !ok) co_return std::unexpected(ok.error());
  co_return std::move(*pkg);
}

}  // namespace farlin_remote_lib::updater
