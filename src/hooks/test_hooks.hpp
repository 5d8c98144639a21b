// The test hooks: switches that test runs set through environment variables.
// This module is built twice. farlin_hooks reads the variables and goes into
// the tests and the test program farlin-remote-test; farlin_hooks_off reads
// no variable at all, answers "off" everywhere and goes into the program
// that users run. The rest of the application asks only these functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace farlin_remote_lib::hooks {

// Whether this build reads the hook variables.
bool built_in();

struct DemoConnect {
  std::string target;
  std::optional<std::string> password;
};

// TQV_DEMO_CONNECT with a UTF-8 value in a test instance, split at its first
// colon into target and password.
std::optional<DemoConnect> demo_connect();
// TQV_DEMO_CONNECT_TIMES as an unsigned number, else 1.
std::uint64_t demo_connect_times();
// TQV_DEMO_REOPEN_AFTER as an unsigned number of seconds.
std::optional<std::uint64_t> demo_reopen_after();
// TQV_DEMO_ACCEPT_ALL present (any value) in a test instance.
bool demo_accept_all();
// TQV_DEMO_END_AFTER as an unsigned number of seconds, in a test instance.
std::optional<std::uint64_t> demo_end_after();
// TQV_DEMO_RETRY with a UTF-8 value in a test instance: the viewer page
// retries a failed test connection by itself.
bool demo_retry();
// TQV_TEST_SLOW_WRITES as an unsigned number of milliseconds, in a test
// instance: each received chunk of a download takes that much longer to
// write, as on a slow disk.
std::optional<std::uint64_t> slow_chunk_writes_ms();
// The value of a test-hook variable (TQV_DEMO_OFFER, TQV_DEMO_AUTOGET): set,
// valid UTF-8 and not empty, in a test instance only.
std::optional<std::string> demo_env(const char* name);

}  // namespace farlin_remote_lib::hooks
