/*
 * Passes a command's outcome to its sink once, and answers err.unknown from the destructor when
 * nothing else did, so a dropped command still gets a reply.
 */
#include "commands/call.hpp"

#include "log/log.hpp"

namespace farlin_remote_lib::commands {
namespace {

constexpr std::string_view kTarget = "app";
const std::string kNoCommand;

}  // namespace

Responder::~Responder() {
  if (!state_ || state_->done) return;
  TQV_WARN(kTarget, "polecenie {}: brak odpowiedzi, odpowiadam err.unknown", state_->command);
  answer(fail("err.unknown"));
}

const std::string& Responder::command() const { return state_ ? state_->command : kNoCommand; }

void Responder::answer(Outcome outcome) {
  if (!state_) return;
  if (state_->done) {
    TQV_WARN(kTarget, "polecenie {}: druga odpowiedź pominięta", state_->command);
    return;
  }
  // Set before the sink runs: a sink that throws still counts as answered, and the destructor
  // sends nothing more.
  state_->done = true;
  try {
    state_->sink(std::move(outcome));
  } catch (const std::exception& e) {
    TQV_ERROR(kTarget, "polecenie {}: odpowiedź nie dotarła: {}", state_->command, e.what());
  }
}

}  // namespace farlin_remote_lib::commands
