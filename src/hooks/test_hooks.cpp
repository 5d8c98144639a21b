// The hooks of test builds: each one reads its variable at every call.
#include "hooks/test_hooks.hpp"

#include <cstdlib>

#include "hooks/env_u64.hpp"
#include "identity/text_util.hpp"

namespace farlin_remote_lib::hooks {
namespace {

// Only existence counts, so a variable set to an empty text is present too.
bool present(const char* name) { return std::getenv(name) != nullptr; }
bool test_instance() { return present("TQV_DATA_DIR"); }

}  // namespace

bool built_in() { return true; }

std::optional<DemoConnect> demo_connect() {
  // Like every hook, only in a test instance: a variable alone must not make
  // a program connect somewhere by itself.
  if (!test_instance()) return std::nullopt;
  const char* v = std::getenv("TQV_DEMO_CONNECT");
  if (!v || !tqv_crypto::identity::is_valid_utf8(v)) return std::nullopt;
  std::string_view value(v);
  // "a:b:c" gives target "a" and password "b:c". "a:" gives an empty password, which differs from
  // the absent one of plain "a".
  const auto colon = value.find(':');
  if (colon == std::string_view::npos) return DemoConnect{std::string(value), std::nullopt};
  return DemoConnect{std::string(value.substr(0, colon)), std::string(value.substr(colon + 1))};
}

// The 1 replaces a missing or malformed value only; a valid 0 is returned as 0.
std::uint64_t demo_connect_times() { return env_u64("TQV_DEMO_CONNECT_TIMES").value_or(1); }

std::optional<std::uint64_t> demo_reopen_after() { return env_u64("TQV_DEMO_REOPEN_AFTER"); }

bool demo_accept_all() { return test_instance() && present("TQV_DEMO_ACCEPT_ALL"); }

// A result of 0 means a delay of no seconds, not an unset hook, so callers must test the optional
// itself and not its number.
std::optional<std::uint64_t> demo_end_after() {
  if (!test_instance()) return std::nullopt;
  return env_u64("TQV_DEMO_END_AFTER");
}

bool demo_retry() {
  // Reads the directory variable itself because it also requires a UTF-8 value, which
  // test_instance does not check. Empty values pass for both variables.
  const char* dir = std::getenv("TQV_DATA_DIR");
  const char* v = std::getenv("TQV_DEMO_RETRY");
  return dir && v && tqv_crypto::identity::is_valid_utf8(dir) && tqv_crypto::identity::is_valid_utf8(v);
}

std::optional<std::uint64_t> slow_chunk_writes_ms() {
  if (!test_instance()) return std::nullopt;
  return env_u64("TQV_TEST_SLOW_WRITES");
}

std::optional<std::string> demo_env(const char* name) {
  if (!test_instance()) return std::nullopt;
  const char* v = std::getenv(name);
  // The null test must come first, as the next one dereferences v. Unlike in the presence checks,
  // an empty value counts as unset here.
  if (!v || !*v || !tqv_crypto::identity::is_valid_utf8(v)) return std::nullopt;
  return std::string(v);
}

}  // namespace farlin_remote_lib::hooks
