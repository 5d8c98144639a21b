// At most one warning per 3 s about input the system refused, however many
// events are refused in that time.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string_view>

namespace tqv_core::input {

class RefusedInputWarning {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  static constexpr std::chrono::seconds kInterval{3};

  explicit RefusedInputWarning(Clock clock = [] { return std::chrono::steady_clock::now(); });

  // Logs "SendInput odrzucone przez system: {}" unless it was logged less
  // than 3 s ago. Returns whether it logged.
  bool refused(std::string_view error);

 private:
  Clock clock_;
  std::mutex mutex_;
  std::optional<std::chrono::steady_clock::time_point> last_;
};

// The process-wide instance every injector reports to.
RefusedInputWarning& refused_input_warning();

}  // namespace tqv_core::input
