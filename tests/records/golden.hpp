// Golden texts of the written records: each written text must equal its file
// byte for byte, and an independent JSON parser (Python's) must read the file
// as one object with the expected keys in the expected order.
// TQV_UPDATE_GOLDEN=1 rewrites the files from the current output.
#pragma once

#include <string>
#include <vector>

namespace tqv_core::records::golden {

struct Case {
  std::string name;  // "signal_out/bye" for golden/signal_out/bye.json
  std::string text;
  std::vector<std::string> keys;  // the top-level keys in written order
};

// Compares every case, then runs the independent parser once over all files.
void check_all(const std::vector<Case>& cases);

}  // namespace tqv_core::records::golden
