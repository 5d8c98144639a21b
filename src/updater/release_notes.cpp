/*
 * Asks the configured endpoints in turn and turns the first answer into a version and notes. The
 * body becomes UTF-8 text in decode_body, then a JSON value, of which two members are kept.
 * release_notes runs this blocking work on the pool and awaits it there.
 */
#include "updater/release_notes.hpp"

#include "async/runtime.hpp"
#include "records/buffered_value.hpp"
#include "records/text_reader.hpp"
#include "updater/https_get.hpp"
#include "updater/text_decode.hpp"

namespace farlin_remote_lib::updater {

namespace rec = tqv_core::records;

namespace {

constexpr std::chrono::milliseconds kConnect{10'000};
constexpr std::chrono::milliseconds kTotal{30'000};
constexpr std::uint64_t kMaxBytes = 1 << 20;

template <typename T>
T at_most(T a, T b) {
  return a < b ? a : b;
}

// The member's text when it is a string, else empty; of two equal keys the
// later counts.
std::string text_member(const rec::BufferedValue::Object& obj, std::string_view key) {
  std::string out;
  for (const auto& [k, v] : obj) {
    if (k != key) continue;
    const auto* s = v.get_if<std::string>();
    out = s ? *s : std::string();
  }
  return out;
}

}  // namespace

std::expected<ReleaseNotes, std::string> fetch_release_notes(const UpdaterSettings& settings) {
  GetOptions options;
  options.ca_file = settings.extra_ca;
  // The settings can shorten these limits but not extend them: a connect limit of 60 s still gives
  // 10 s, one of 2 s stays 2 s.
  options.connect = at_most(settings.limits.connect, kConnect);
  options.total = at_most(settings.limits.manifest_total, kTotal);
  options.stall = at_most(settings.limits.stall, kTotal);
  options.max_bytes = at_most(settings.limits.manifest_max_bytes, kMaxBytes);
  options.any_status = true;

  // Returned as it stands when the endpoint list is empty, since the loop then never runs.
  std::string last_error = "brak adresów aktualizacji";
  for (const auto& endpoint : settings.endpoints) {
    auto got = https_get(endpoint, options);
    if (!got) {
      last_error = got.error();
      continue;
    }
    std::string text = decode_body(got->body, got->content_type);
    rec::TextReader reader(text);
    auto value = reader.parse_value();
    if (value) {
      // An error from finish replaces the parsed value, so both kinds of failure leave through the
      // one check below.
      if (auto end = reader.finish(); !end) value = std::unexpected(end.error());
    }
    // An endpoint that answered decides, also with a body that is not JSON;
    // only one that could not be reached hands on to the next.
    if (!value) return std::unexpected(value.error());
    // JSON that is not an object still counts as success; the two fields are then left unset.
    ReleaseNotes notes;
    if (const auto* obj = value->get_if<rec::BufferedValue::Object>()) {
      notes.version = text_member(*obj, "version");
      notes.notes = text_member(*obj, "notes");
    }
    return notes;
  }
  return std::unexpected(last_error);
}

boost::asio::awaitable<std::expected<ReleaseNotes, std::string>> release_notes(AppHandle& app) {
  auto settings = app.updater_settings();
  // The job holds its own copy of the settings, so it refers neither to app nor to this
  // coroutine's frame.
  auto fetch = [settings]() { return fetch_release_notes(settings); };
  auto fetching = tqv_core::async::run_blocking(app.blocking_pool(), std::move(fetch));
  co_return co_await std::move(fetching);
}

}  // namespace farlin_remote_lib::updater
