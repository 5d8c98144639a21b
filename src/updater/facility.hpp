// The updater facility: made from the updater settings, it checks the
// endpoints for a newer release and downloads its package into memory,
// handing the bytes on only once their signature has been verified.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "updater/app_handle.hpp"
#include "updater/minisign.hpp"
#include "updater/settings.hpp"

namespace farlin_remote_lib::updater {

// (piece length, the response's content length when it gave one)
using ChunkFn = std::function<void(std::uint64_t length, std::optional<std::uint64_t> content_length)>;

class Updater {
 public:
  // Fails on an unreadable key setting or an endpoint that is not https.
  static std::expected<Updater, std::string> make(UpdaterSettings settings, std::chrono::milliseconds request_limit);

  // None when no endpoint offers a version newer than `current`; the first
  // endpoint with a valid manifest decides, else the last error stands. A
  // newer release is also refused when the installation step cannot replace
  // this program.
  boost::asio::awaitable<std::expected<std::optional<Release>, std::string>> check(AppHandle& app,
                                                                                   std::string current);

  // The verified package, accepted by the installation step.
  boost::asio::awaitable<std::expected<VerifiedPackage, std::string>> download(AppHandle& app, const Release& release,
                                                                               ChunkFn on_chunk);

 private:
  UpdaterSettings settings_;
  MinisignKey key_;
  std::chrono::milliseconds request_limit_{};
};

}  // namespace farlin_remote_lib::updater
