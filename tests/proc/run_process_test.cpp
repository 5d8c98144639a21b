/*
 * Runs small shell scripts through run_process and checks how the child ended, what it printed and
 * how long the call took. Scripts that leave a background process print its pid, and the test then
 * polls /proc until that process is gone. The time bounds matter as much as the output: they show
 * that the caller is not held up by leftover processes.
 */
#include "proc/run_process.hpp"

#include <chrono>
#include <csignal>
#include <fstream>
#include <string>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
using tqv_core::proc::ProcessEnd;
using tqv_core::proc::ProcessOutcome;
using tqv_core::proc::ProcessRequest;
using tqv_core::proc::run_process;
using Clock = std::chrono::steady_clock;

ProcessRequest shell(const std::string& script, std::chrono::milliseconds limit = 5s) {
  ProcessRequest r;
  r.program = "/bin/sh";
  r.args = {"-c", script};
  r.time_limit = limit;
  return r;
}

// A process that is gone or only waits to be reaped by whoever adopted it.
bool gone(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return true;
  std::string line;
  std::getline(stat, line);
  // The command name stands in parentheses and may itself hold a ")", so the search runs from the
  // end. In "12 (a) b) Z 1" the state letter is two characters after the last one.
  auto close = line.rfind(')');
  return close == std::string::npos || line.substr(close + 2, 1) == "Z";
}

bool gone_within(pid_t pid, std::chrono::milliseconds limit) {
  const auto until = Clock::now() + limit;
  while (!gone(pid)) {
    if (Clock::now() >= until) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

TEST(RunProcess, CollectsBothStreamsAndTheExitCode) {
  auto ok = run_process(shell("printf out; printf err >&2"));
  EXPECT_EQ(ok.end, ProcessEnd::Exited);
  EXPECT_TRUE(ok.succeeded());
  EXPECT_EQ(ok.out, "out");
  EXPECT_EQ(ok.err, "err");

  auto failed = run_process(shell("echo printed; exit 1"));
  EXPECT_EQ(failed.end, ProcessEnd::Exited);
  EXPECT_EQ(failed.exit_code, 1);
  EXPECT_FALSE(failed.succeeded());
  EXPECT_EQ(failed.out, "printed\n");

  auto killed = run_process(shell("kill -TERM $$"));
  EXPECT_EQ(killed.end, ProcessEnd::Signalled);
  EXPECT_EQ(killed.signal, SIGTERM);
  EXPECT_FALSE(killed.succeeded());
}

TEST(RunProcess, ChildGetsFixedEnvironmentNullInputAndItsOwnGroup) {
  // cat returns at once only if standard input is empty. The fifth field of stat is the process
  // group, equal to the shell's pid when it leads its own group.
  auto r = shell(
      "echo \"$LC_ALL|$PATH|$EXTRA|${HOME-unset}\"; cat; "
      "read -r a b c d pgrp rest < /proc/$$/stat; [ \"$pgrp\" = \"$$\" ] && echo own-group");
  r.extra_env = {{"EXTRA", "a b;c"}, {"LC_ALL", "C"}};
  auto o = run_process(r);
  ASSERT_TRUE(o.succeeded()) << o.err;
  EXPECT_EQ(o.out, std::string("C|") + tqv_core::proc::kFixedPath + "|a b;c|unset\nown-group\n");
}

TEST(RunProcess, DescriptorsOfThisProcessStayOutOfTheChild) {
  int leaked = ::open("/dev/null", O_RDONLY);  // no close-on-exec on purpose
  ASSERT_GE(leaked, 3);
  auto o = run_process(shell("[ -e /proc/self/fd/" + std::to_string(leaked) + " ] && echo open || echo closed"));
  ::close(leaked);
  EXPECT_EQ(o.out, "closed\n");
}

TEST(RunProcess, RefusesWhatItCannotStartAtOnce) {
  struct Case {
    const char* what;
    ProcessRequest request;
  };
  ProcessRequest missing;
  missing.program = "/nonexistent/tool";
  ProcessRequest relative;
  relative.program = "sh";
  relative.args = {"-c", "true"};
  // The explicit length 8 keeps the NUL and the b; without it the script would be a valid "echo
  // a".
  ProcessRequest nul_arg = shell(std::string("echo a\0b", 8));
  ProcessRequest bad_env = shell("true");
  // Joined as NAME=value, this would read as A holding "B=c".
  bad_env.extra_env = {{"A=B", "c"}};
  for (const auto& c : {Case{"missing", missing}, Case{"relative", relative}, Case{"nul", nul_arg},
                        Case{"env", bad_env}}) {
    const auto start = Clock::now();
    auto o = run_process(c.request);
    EXPECT_EQ(o.end, ProcessEnd::SpawnFailed) << c.what;
    EXPECT_FALSE(o.error.empty()) << c.what;
    EXPECT_LT(Clock::now() - start, 500ms) << c.what;
  }
}

TEST(RunProcess, EndsTheGroupAtTheLimit) {
  const auto start = Clock::now();
  // Ending just the shell would leave both sleeps running. The pid is printed before the limit, so
  // output must survive a timeout.
  auto o = run_process(shell("sleep 30 & echo $!; sleep 30", 300ms));
  const auto took = Clock::now() - start;
  EXPECT_EQ(o.end, ProcessEnd::TimedOut);
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 1500ms);
  ASSERT_FALSE(o.out.empty());
  EXPECT_TRUE(gone_within(std::stoi(o.out), 2s)) << "grandchild " << o.out;
}

TEST(RunProcess, GrandchildHoldingTheOutputDoesNotHoldTheCaller) {
  const auto start = Clock::now();
  // The background sleep inherits the output pipe, so waiting for its end of file would outlast
  // the shell's exit.
  auto o = run_process(shell("sleep 30 & echo $!; exit 0", 5s));
  EXPECT_LT(Clock::now() - start, 2s);
  EXPECT_TRUE(o.succeeded());
  ASSERT_FALSE(o.out.empty());
  EXPECT_TRUE(gone_within(std::stoi(o.out), 2s)) << "grandchild " << o.out;
}

TEST(RunProcess, ChattyStderrIsDrainedAndCapped) {
  // 1 MiB is more than a pipe holds by default: if reading stopped at the cap, head would block
  // and "done" would never come.
  auto o = run_process(shell("head -c 1048576 /dev/zero >&2; echo done"));
  EXPECT_TRUE(o.succeeded());
  EXPECT_EQ(o.out, "done\n");
  EXPECT_EQ(o.err.size(), 64u << 10);

  auto none = shell("head -c 1048576 /dev/zero >&2; echo done");
  none.stderr_cap = 0;
  auto o2 = run_process(none);
  EXPECT_TRUE(o2.succeeded());
  EXPECT_TRUE(o2.err.empty());
}

TEST(RunProcess, StandardOutputCap) {
  auto at_cap = run_process(shell("head -c 4194304 /dev/zero"));
  EXPECT_TRUE(at_cap.succeeded());
  EXPECT_EQ(at_cap.out.size(), 4194304u);

  const auto start = Clock::now();
  // One byte over the 4 MiB that still passes above; the call must return then, without waiting
  // for the sleep or the 5 s limit.
  auto over = run_process(shell("head -c 4194305 /dev/zero; sleep 30"));
  EXPECT_EQ(over.end, ProcessEnd::OutputTooLarge);
  EXPECT_FALSE(over.succeeded());
  EXPECT_LT(Clock::now() - start, 2s);
}

}  // namespace
