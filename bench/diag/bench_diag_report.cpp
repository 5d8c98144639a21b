// Builds the diagnostics report of this machine five times and prints the
// median time against the 200 ms processor-sample pause that bounds it from
// below, and the report's written size against the one-message limit.
// `--print` writes the last report.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "diag/diag_report.hpp"

int main(int argc, char** argv) {
  const bool print = argc > 1 && std::string(argv[1]) == "--print";
  std::vector<double> ms;
  nlohmann::json report;
  for (int i = 0; i < 5; ++i) {
    const auto start = std::chrono::steady_clock::now();
    report = tqv_core::diag::build_diag_report();
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  }
  std::sort(ms.begin(), ms.end());
  const std::size_t bytes = report.dump().size();
  std::printf("diag report: p50 %.1f ms (min %.1f, max %.1f) = %.2f x the 200 ms sample pause; %zu of %zu bytes\n",
              ms[2], ms[0], ms[4], ms[2] / 200.0, bytes, tqv_core::diag::kMaxReportBytes);
  if (print) std::printf("%s\n", report.dump(2).c_str());
  return 0;
}
