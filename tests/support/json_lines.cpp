/*
 * Passes messages between a test host program and its test as single lines, and reads the
 * program's command line. Events and log records go out under one shared mutex. Input is read on a
 * thread that holds its callbacks jointly with the StdinReader, so the thread may outlive the
 * object. Options stores setters that mostly refer to the caller's variables, which must therefore
 * live until parsing is done.
 */
#include "support/json_lines.hpp"

#include <charconv>
#include <cstdlib>
#include <iostream>
#include <limits>
#include <mutex>

namespace tqv_test::lines {

namespace {

// stdout and stderr lines are written whole, one at a time.
std::mutex& out_mutex() {
  // Made on first use, which C++ guards against two threads arriving at once, so it does not
  // depend on start-up order.
  static std::mutex m;
  return m;
}

// Serves two outlets with separate rules: stderr takes what passes `max_`, stdout takes the echoed
// target down to debug. A record may go to both, so enabled() says yes if either wants it.
class StderrLogger final : public tqv_core::log::Logger {
 public:
  StderrLogger(tqv_core::log::LevelFilter max, std::string echo) : max_(max), echo_(std::move(echo)) {}
  bool enabled(tqv_core::log::Level level, std::string_view target) const override {
    return tqv_core::log::passes(level, max_) || echoed(level, target);
  }
  void log(const tqv_core::log::Record& r) override {
    std::string line;
    if (echoed(r.level, r.target)) {
      // Built before the lock, so other threads wait only for the writing. Bytes that are not
      // UTF-8 are replaced, since dump would otherwise throw out of a log call.
      line = nlohmann::json{{"t", "log"}, {"level", tqv_core::log::level_text(r.level)}, {"target", r.target}, {"message", r.message}}
                 .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    }
    std::lock_guard lock(out_mutex());
    if (tqv_core::log::passes(r.level, max_))
      std::cerr << tqv_core::log::level_text(r.level) << " " << r.target << ": " << r.message << "\n";
    // endl also flushes; a piped stdout is usually buffered in blocks, and the test would see the
    // line late.
    if (!line.empty()) std::cout << line << std::endl;
  }
  void flush() override { std::cerr.flush(); }

 private:
  bool echoed(tqv_core::log::Level level, std::string_view target) const {
    // Without the check for empty, records that have an empty target would be echoed when no echo
    // was asked for.
    return !echo_.empty() && target == echo_ && tqv_core::log::passes(level, tqv_core::log::LevelFilter::Debug);
  }

  tqv_core::log::LevelFilter max_;
  std::string echo_;
};

// Reads into a long long first, so the range check comes before the narrowing cast: for uint32_t,
// 4294967296 is parsed and then refused. T must be a type whose limits fit long long; the maximum
// of a 64-bit unsigned type would turn into -1 and refuse every number.
template <typename T>
std::expected<void, std::string> parse_number(const std::string& name, const std::string& value, T& into) {
  long long n = 0;
  const auto* end = value.data() + value.size();
  const auto [ptr, ec] = std::from_chars(value.data(), end, n);
  // An empty text sets `ec`, while "12x" parses as 12 and is caught because `ptr` stops before the
  // end.
  if (ec != std::errc() || ptr != end || n < static_cast<long long>(std::numeric_limits<T>::min()) ||
      n > static_cast<long long>(std::numeric_limits<T>::max()))
    return std::unexpected(name + ": not a number in range: \"" + value + "\"");
  into = static_cast<T>(n);
  return {};
}

}  // namespace

void emit(const nlohmann::json& message) {
  // Strings in the message must be valid UTF-8, as this dump throws on others.
  const std::string line = message.dump();
  std::lock_guard lock(out_mutex());
  std::cout << line << std::endl;
}

// `echo_debug` is worked out before `echo` is moved into the logger. With `max` at info and an
// echo target, the global level drops to debug, and the logger itself keeps the extra lines off
// stderr.
void log_to_stderr(tqv_core::log::LevelFilter max, std::string echo) {
  // The echoed target's debug lines are written too, so they must be made.
  const bool echo_debug = !echo.empty() && !tqv_core::log::passes(tqv_core::log::Level::Debug, max);
  (void)tqv_core::log::set_logger(std::make_unique<StderrLogger>(max, std::move(echo)));
  tqv_core::log::set_max_level(echo_debug ? tqv_core::log::LevelFilter::Debug : max);
}

// The mutex guards `closed` and both callbacks. `done` is atomic because the destructor reads it
// without the lock.
struct StdinReader::Shared {
  std::mutex mutex;
  bool closed = false;
  std::atomic<bool> done{false};
  std::function<void(nlohmann::json)> on_message;
  std::function<void()> on_end;
};

StdinReader::StdinReader(std::function<void(nlohmann::json)> on_message, std::function<void()> on_end)
    : shared_(std::make_shared<Shared>()) {
  shared_->on_message = std::move(on_message);
  shared_->on_end = std::move(on_end);
  thread_ = std::thread([shared = shared_] {
    std::string line;
    while (std::getline(std::cin, line)) {
      // With exceptions turned off, bad JSON gives a discarded value, which is not an object and
      // so is skipped like any other line.
      auto msg = nlohmann::json::parse(line, nullptr, false);
      if (!msg.is_object()) continue;
      if (msg.value("t", "") == "quit") break;
      // Held while the callback runs, so none runs once the reader is gone.
      std::lock_guard lock(shared->mutex);
      if (shared->closed) return;
      shared->on_message(std::move(msg));
    }
    {
      std::lock_guard lock(shared->mutex);
      if (!shared->closed) shared->on_end();
    }
    // Set after the last use of the callbacks, so a destructor that sees it joins a thread with
    // nothing left but to return.
    shared->done = true;
  });
}

// Taking the mutex waits for a running callback to finish. A callback must therefore not destroy
// the reader, as it would wait for a lock its own thread holds. Clearing the callbacks frees what
// they captured even if the thread stays blocked on input and keeps Shared alive.
StdinReader::~StdinReader() {
  {
    std::lock_guard lock(shared_->mutex);
    shared_->closed = true;
    shared_->on_message = nullptr;
    shared_->on_end = nullptr;
  }
  if (shared_->done) thread_.join();
  else thread_.detach();
}

Options::Options(std::string program) : program_(std::move(program)) {}

Options& Options::add(Option option) {
  options_.push_back(std::move(option));
  return *this;
}

Options& Options::text(std::string name, std::string value_name, std::string& into) {
  return add({std::move(name), std::move(value_name), [&into](const std::string& v) -> std::expected<void, std::string> {
                into = v;
                return {};
              }});
}

Options& Options::texts(std::string name, std::string value_name, std::vector<std::string>& into) {
  return add({std::move(name), std::move(value_name), [&into](const std::string& v) -> std::expected<void, std::string> {
                into.push_back(v);
                return {};
              }});
}

Options& Options::number(std::string name, std::string value_name, int& into) {
  // `name` is copied, not moved as in text(), because the setter needs it as well for its error
  // message.
  return add({name, std::move(value_name), [name, &into](const std::string& v) { return parse_number(name, v, into); }});
}

Options& Options::number(std::string name, std::string value_name, std::uint32_t& into) {
  return add({name, std::move(value_name), [name, &into](const std::string& v) { return parse_number(name, v, into); }});
}

Options& Options::choice(std::string name, std::vector<std::string> words, std::string& into) {
  std::string value_name;
  // The allowed words double as the value name, so {"fake", "x11"} shows as `fake|x11` in the
  // usage and in the error for a missing value.
  for (const auto& w : words) value_name += (value_name.empty() ? "" : "|") + w;
  return add({name, value_name, [name, words, &into](const std::string& v) -> std::expected<void, std::string> {
                for (const auto& w : words)
                  if (v == w) {
                    into = v;
                    return {};
                  }
                return std::unexpected(name + ": unknown value \"" + v + "\"");
              }});
}

Options& Options::flag(std::string name, bool& into) {
  // The empty value name is what makes this a flag: parse then takes no further argument and calls
  // the setter with an empty text.
  return add({std::move(name), "", [&into](const std::string&) -> std::expected<void, std::string> {
                into = true;
                return {};
              }});
}

Options& Options::custom(std::string name, std::string value_name, Setter set) {
  return add({std::move(name), std::move(value_name), std::move(set)});
}

std::expected<void, std::string> Options::parse(int argc, char** argv) const {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const Option* found = nullptr;
    // The search does not stop at a match, so if a name was added twice the later option is used.
    for (const auto& o : options_)
      if (o.name == arg) found = &o;
    if (!found) return std::unexpected("unknown option \"" + arg + "\"");
    std::string value;
    if (!found->value_name.empty()) {
      if (i + 1 >= argc) return std::unexpected(arg + ": needs " + found->value_name);
      // The next argument is taken whatever it looks like, which lets `--width -3` work.
      value = argv[++i];
    }
    // Parsing ends at the first error, but options before it have already been written to their
    // variables.
    if (auto r = found->set(value); !r) return r;
  }
  return {};
}

void Options::parse_or_exit(int argc, char** argv) const {
  if (auto r = parse(argc, argv); !r) {
    std::cerr << program_ << ": " << r.error() << "\n" << usage();
    std::exit(2);
  }
}

std::string Options::usage() const {
  std::string text = "usage: " + program_;
  for (const auto& o : options_) text += " [" + o.name + (o.value_name.empty() ? "" : " " + o.value_name) + "]";
  return text + "\n";
}

}  // namespace tqv_test::lines
