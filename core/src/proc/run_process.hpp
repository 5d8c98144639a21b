// Runs one helper program to its end and collects what it printed.
//
// The program is started by absolute path with an explicit argument list:
// no shell and no search path, so nothing in an argument is ever
// interpreted. It gets its own process group, standard input from /dev/null,
// standard output and standard error on pipes that are both read on the
// calling thread (a chatty stderr never blocks the child), and a small fixed
// environment (LC_ALL=C.UTF-8 and a fixed PATH) plus the caller's extra
// variables. At the time limit, or when standard output passes its cap, the
// whole process group is killed, so a grandchild that inherited a pipe can
// not hold the caller. When the program itself ends, whatever is still
// running in its group is killed as well. Every wait is bounded by the limit
// (plus a short grace for the kill to take effect).
//
// Blocking: call it from a blocking-pool thread, never from the runtime.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

namespace tqv_core::proc {

struct ProcessRequest {
  // Absolute path of the program; a relative name is refused.
  std::string program;
  // Arguments after argv[0] (which is the program path).
  std::vector<std::string> args;
  // Variables added to the fixed environment (name, value); a name of the
  // fixed set replaces its fixed value.
  std::vector<std::pair<std::string, std::string>> extra_env;
  std::chrono::milliseconds time_limit{10'000};
  // More standard output than this ends the run as `OutputTooLarge`.
  std::size_t stdout_cap = 4u << 20;
  // Standard error beyond this is read and dropped; 0 keeps none of it.
  std::size_t stderr_cap = 64u << 10;
};

enum class ProcessEnd {
  Exited,          // ran to its end; `exit_code` holds its status
  Signalled,       // ended by a signal it did not get from us; `signal`
  TimedOut,        // still running at the limit; killed
  OutputTooLarge,  // printed more than `stdout_cap`; killed
  SpawnFailed,     // never started; `error` says why
};

struct ProcessOutcome {
  ProcessEnd end = ProcessEnd::SpawnFailed;
  int exit_code = -1;
  int signal = 0;
  std::string out;    // standard output (at most stdout_cap bytes)
  std::string err;    // the first stderr_cap bytes of standard error
  std::string error;  // why the start failed (SpawnFailed only)

  bool succeeded() const { return end == ProcessEnd::Exited && exit_code == 0; }
};

ProcessOutcome run_process(const ProcessRequest& request);

// The PATH every child gets.
inline constexpr const char* kFixedPath = "/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin";

}  // namespace tqv_core::proc
