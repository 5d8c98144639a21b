// What the test host programs driven by the browser tests share: events as
// one JSON object per line on stdout, log records on stderr, commands as JSON
// lines on stdin, and a small command-line table.
#pragma once
#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "log/log.hpp"

namespace tqv_test::lines {

// Writes one JSON object as one line on stdout and flushes it; safe from any
// thread, and never interleaved with a log line.
void emit(const nlohmann::json& message);

// Installs a logger that writes every record as "LEVEL target: message" on
// stderr (which the tests show when something fails), at `max` and above.
// Records of the target `echo`, its debug lines included, also go to stdout
// as {"t":"log","level":…,"target":…,"message":…}, so that a test can time
// what the program did by its own lines.
void log_to_stderr(tqv_core::log::LevelFilter max, std::string echo = {});

// Reads stdin on a thread of its own. Each line holding a JSON object goes to
// on_message (other lines are skipped); {"t":"quit"} or the end of input ends
// the reading and calls on_end once. Both run on the reading thread. When the
// object goes, callbacks stop; a thread still waiting for input is left
// behind, since nothing can wake a blocked read of stdin.
class StdinReader {
 public:
  StdinReader(std::function<void(nlohmann::json)> on_message, std::function<void()> on_end);
  ~StdinReader();
  StdinReader(const StdinReader&) = delete;
  StdinReader& operator=(const StdinReader&) = delete;

  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
  std::thread thread_;
};

// The command line of a test host: "--name VALUE" options and "--name" flags,
// each written straight into the program's settings. Adding an option is one
// line in the program's table:
//   Options opts("tqv_session_test_host");
//   opts.text("--signal", "URL", signal_url).number("--width", "N", width).flag("--relay-only", relay);
//   opts.parse_or_exit(argc, argv);
class Options {
 public:
  // Reads the option's value; an error text rejects the command line.
  using Setter = std::function<std::expected<void, std::string>(const std::string& value)>;

  explicit Options(std::string program);

  Options& text(std::string name, std::string value_name, std::string& into);
  // Every use of the option adds one value.
  Options& texts(std::string name, std::string value_name, std::vector<std::string>& into);
  Options& number(std::string name, std::string value_name, int& into);
  Options& number(std::string name, std::string value_name, std::uint32_t& into);
  // One of the listed words.
  Options& choice(std::string name, std::vector<std::string> words, std::string& into);
  Options& flag(std::string name, bool& into);
  Options& custom(std::string name, std::string value_name, Setter set);

  // An unknown option, a missing value or a value its setter refuses.
  std::expected<void, std::string> parse(int argc, char** argv) const;
  // As parse, but prints the error and the usage on stderr and exits with 2.
  void parse_or_exit(int argc, char** argv) const;
  std::string usage() const;

 private:
  struct Option {
    std::string name;
    std::string value_name;  // empty for a flag
    Setter set;
  };
  Options& add(Option option);

  std::string program_;
  std::vector<Option> options_;
};

}  // namespace tqv_test::lines
