// Keeps one kind of line from flooding the log: a line that repeats (the
// same target and message template) is written a few times per window, then
// held back and summed up in one line once its window is over, so a peer
// that repeats a refused request cannot push the log's history out.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "log/log.hpp"

namespace tqv_core::logfile {

class RepeatLimit {
 public:
  using Clock = std::chrono::steady_clock;

  struct Limits {
    std::size_t burst = 10;                    // lines of one kind written per window
    std::chrono::seconds window{60};
    std::size_t max_kinds = 1024;              // kinds followed at once
  };

  // A held-back run of one kind, ready to be written.
  struct Summary {
    log::Level level;
    std::string target;
    std::string text;
  };

  RepeatLimit() = default;
  explicit RepeatLimit(Limits limits) : limits_(limits) {}

  // Whether the record is written now. Records without a template are never
  // held back. Summaries of runs whose window is over are added to `due`.
  bool admit(const log::Record& record, Clock::time_point now, std::vector<Summary>& due);
  // The summaries of every held-back run, also of unfinished windows.
  std::vector<Summary> drain(Clock::time_point now);

  // "<last held-back line> … i jeszcze <n> takich w <s> s", s the run's
  // length from its first line to the last one held back.
  static std::string summary_text(std::string_view last_message, std::uint64_t held, std::chrono::seconds span);

 private:
  struct Run {
    Clock::time_point start;
    Clock::time_point last;  // of the last line held back
    std::size_t written = 0;
    std::uint64_t held = 0;
    log::Level level = log::Level::Info;
    std::string target;
    std::string last_message;
  };

  void sweep(Clock::time_point now, std::vector<Summary>& due);
  void make_room(Clock::time_point now);
  static Summary summary_of(const Run& run);

  Limits limits_;
  std::map<std::string, Run, std::less<>> runs_;
  Clock::time_point next_sweep_{};
};

}  // namespace tqv_core::logfile
