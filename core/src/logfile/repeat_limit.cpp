/*
 * Counts lines per kind and decides which are written and which are only counted. A record first
 * triggers a sweep that ends old runs, then is looked up by target and template; the first few of
 * a window pass, later ones update the held count and last text. The map has no lock of its own,
 * so calls must be serialised, as FileLogger does with its mutex.
 */
#include "logfile/repeat_limit.hpp"

#include <fmt/format.h>

namespace tqv_core::logfile {
namespace {

std::string kind_key(std::string_view target, std::string_view pattern) {
  std::string key;
  key.reserve(target.size() + 1 + pattern.size());
  key.append(target);
  // The separator keeps "ab" with "c" apart from "a" with "bc".
  key.push_back('\x1f');
  key.append(pattern);
  return key;
}

}  // namespace

std::string RepeatLimit::summary_text(std::string_view last_message, std::uint64_t held, std::chrono::seconds span) {
  return fmt::format("{} … i jeszcze {} takich w {} s", last_message, held, span.count());
}

RepeatLimit::Summary RepeatLimit::summary_of(const Run& run) {
  auto span = std::chrono::round<std::chrono::seconds>(run.last - run.start);
  // A run of 400 ms rounds to 0 and is shown as 1 s.
  if (span.count() < 1) span = std::chrono::seconds(1);
  return Summary{run.level, run.target, summary_text(run.last_message, run.held, span)};
}

void RepeatLimit::sweep(Clock::time_point now, std::vector<Summary>& due) {
  // Once a second at most: a flood of many kinds costs no scan per line.
  if (now < next_sweep_) return;
  next_sweep_ = now + std::chrono::seconds(1);
  for (auto it = runs_.begin(); it != runs_.end();) {
    Run& run = it->second;
    // The window counts from the run's first line and does not slide with later ones.
    if (now - run.start < limits_.window) {
      ++it;
      continue;
    }
    if (run.held > 0) due.push_back(summary_of(run));
    it = runs_.erase(it);
  }
}

void RepeatLimit::make_room(Clock::time_point now) {
  if (runs_.size() < limits_.max_kinds) return;
  std::vector<Summary> ignored;
  // Opens the once-a-second gate so that the sweep below runs now.
  next_sweep_ = {};
  sweep(now, ignored);
  // Still full: forget the kinds that hold nothing back.
  for (auto it = runs_.begin(); runs_.size() >= limits_.max_kinds && it != runs_.end();) {
    if (it->second.held == 0) it = runs_.erase(it);
    else ++it;
  }
}

bool RepeatLimit::admit(const log::Record& record, Clock::time_point now, std::vector<Summary>& due) {
  sweep(now, due);
  if (record.pattern.empty()) return true;
  const std::string key = kind_key(record.target, record.pattern);
  auto it = runs_.find(key);
  if (it == runs_.end()) {
    make_room(now);
    // Every kind held back at once: write rather than lose the line.
    if (runs_.size() >= limits_.max_kinds) return true;
    it = runs_.emplace(key, Run{now, now, 0, 0, record.level, std::string(record.target), {}}).first;
  } else if (now - it->second.start >= limits_.window) {
    // The sweep may have been gated: after one at 59.5 s the next is due at 60.5 s, so a line at
    // 60.2 s still finds a 60 s run begun at 0.
    if (it->second.held > 0) due.push_back(summary_of(it->second));
    it->second = Run{now, now, 0, 0, record.level, std::string(record.target), {}};
  }
  Run& run = it->second;
  // With a burst of 10, the eleventh line is the first one held.
  if (run.written < limits_.burst) {
    ++run.written;
    return true;
  }
  ++run.held;
  run.last = now;
  run.level = record.level;
  run.last_message.assign(record.message);
  return false;
}

std::vector<RepeatLimit::Summary> RepeatLimit::drain(Clock::time_point now) {
  std::vector<Summary> due;
  for (const auto& [key, run] : runs_)
    if (run.held > 0) due.push_back(summary_of(run));
  runs_.clear();
  return due;
}

}  // namespace tqv_core::logfile
