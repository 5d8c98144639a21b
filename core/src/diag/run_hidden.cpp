/*
 * Runs a helper program through proc::run_process and returns its output as text, or nothing when
 * the run did not succeed or the output is not valid UTF-8.
 */
#include "diag/run_hidden.hpp"

#include "proc/run_process.hpp"
#include "records/utf8.hpp"

namespace tqv_core::diag {
namespace {

// Advances by the length utf8_len reports; a length of 0 rejects the whole text, and empty text
// passes.
bool valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t n = records::utf8_len(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

}  // namespace

std::optional<std::string> run_hidden(const std::string& program, const std::vector<std::string>& args,
                                      std::chrono::milliseconds limit) {
  proc::ProcessRequest request;
  request.program = program;
  request.args = args;
  request.time_limit = limit;
  request.stderr_cap = 0;
  auto outcome = proc::run_process(request);
  if (!outcome.succeeded() || !valid_utf8(outcome.out)) return std::nullopt;
  return std::move(outcome.out);
}

}  // namespace tqv_core::diag
