// One call of a page into the native side: the command name, the calling
// window, the payload (named arguments as JSON, or a raw byte body) and the
// request headers; and the responder that answers it exactly once.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace farlin_remote_lib::commands {

// What a command answers on success: JSON text, or raw bytes for the two
// commands that return file chunks and images.
struct Answer {
  bool raw = false;
  std::string body;

  static Answer null() { return {false, "null"}; }
  static Answer json(std::string text) { return {false, std::move(text)}; }
  static Answer bytes(std::string data) { return {true, std::move(data)}; }
  bool operator==(const Answer&) const = default;
};

// A failure is always one JSON string: an error key, a machine word or a
// sentence.
using Outcome = std::expected<Answer, std::string>;

inline Outcome fail(std::string text) { return std::unexpected(std::move(text)); }

struct Payload {
  enum class Kind { Json, Raw };
  Kind kind = Kind::Json;
  // The JSON text of the argument object (empty counts as {}), or the body.
  std::string bytes;

  static Payload json(std::string text) { return {Kind::Json, std::move(text)}; }
  static Payload raw(std::string body) { return {Kind::Raw, std::move(body)}; }
};

struct Call {
  std::string name;
  std::string window;  // the calling window's label
  Payload payload;
  std::vector<std::pair<std::string, std::string>> headers;
};

// Answers one call once. A second answer is logged and dropped; a responder
// that goes away unanswered (a body threw, a task ended early) answers
// "err.unknown". The sink may run on any thread; it must cope with a window
// that has closed since the call (and drop the answer).
class Responder {
 public:
  using Sink = std::function<void(Outcome)>;

  Responder() = default;
  Responder(std::string command, Sink sink) : state_(std::make_unique<State>(std::move(command), std::move(sink))) {}
  Responder(Responder&&) noexcept = default;
  Responder& operator=(Responder&&) = delete;
  Responder(const Responder&) = delete;
  Responder& operator=(const Responder&) = delete;
  ~Responder();

  void answer(Outcome outcome);
  bool answered() const { return !state_ || state_->done; }
  const std::string& command() const;

 private:
  struct State {
    State(std::string c, Sink s) : command(std::move(c)), sink(std::move(s)) {}
    std::string command;
    Sink sink;
    bool done = false;
  };

  std::unique_ptr<State> state_;
};

}  // namespace farlin_remote_lib::commands
