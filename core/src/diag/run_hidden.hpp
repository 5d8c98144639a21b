// Runs a helper program of the diagnostics report and takes its output.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace tqv_core::diag {

inline constexpr std::chrono::milliseconds kHiddenLimit{10'000};

// The program's standard output, present only when the program (an absolute
// path, no shell) ended within the limit with exit code 0 and printed valid
// UTF-8 of at most 4 MiB. Its standard error is read and dropped. Blocking.
std::optional<std::string> run_hidden(const std::string& program, const std::vector<std::string>& args,
                                      std::chrono::milliseconds limit = kHiddenLimit);

}  // namespace tqv_core::diag
