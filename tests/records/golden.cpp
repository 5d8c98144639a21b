/*
 * Compares written records with their golden files, then lets Python confirm the files' top-level
 * keys. check_all gathers the paths in case order and python_keys returns one line for each, so
 * line i belongs to case i. In update mode a file is rewritten first and then compared like any
 * other.
 */
#include "golden.hpp"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <vector>

#include <gtest/gtest.h>

namespace tqv_core::records::golden {
namespace {

std::filesystem::path golden_path(const std::string& name) {
  return std::filesystem::path(TQV_RECORDS_GOLDEN_DIR) / (name + ".json");
}

// Python's json module, strict about NaN and friends, prints for each file
// one line with its top-level keys in document order joined by commas.
constexpr const char* kScript =
    "import json,sys\n"
    "def bad(x): raise ValueError(x)\n"
    "for f in sys.argv[1:]:\n"
    "  try:\n"
    "    d=json.loads(open(f,encoding='utf-8').read(),object_pairs_hook=lambda p:p,parse_constant=bad)\n"
    "    print(','.join(k for k,_ in d))\n"
    "  except Exception as e:\n"
    "    print('<invalid: %s>' % e)\n";

std::vector<std::string> python_keys(const std::vector<std::filesystem::path>& files) {
  std::string cmd = "python3 -c \"$TQV_GOLDEN_SCRIPT\"";
  for (const auto& f : files) cmd += " '" + f.string() + "'";
  cmd += " 2>&1";
  // The script travels in the environment, so its quotes and newlines need no shell escaping. It
  // must be set before popen, because the child copies the environment when it starts.
  setenv("TQV_GOLDEN_SCRIPT", kScript, 1);
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(cmd.c_str(), "r"), pclose);
  // An empty result makes the line count in check_all differ from the case count, so a failed
  // start is still reported.
  if (!pipe) return {};
  std::string out;
  char buf[512];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, pipe.get())) out.append(buf, n);
  std::vector<std::string> lines;
  std::istringstream ls(out);
  for (std::string line; std::getline(ls, line);) lines.push_back(line);
  return lines;
}

}  // namespace

void check_all(const std::vector<Case>& cases) {
  std::vector<std::filesystem::path> files;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = golden_path(c.name);
    if (const char* u = std::getenv("TQV_UPDATE_GOLDEN"); u && std::string(u) == "1") {
      std::filesystem::create_directories(path.parent_path());
      // The temporary stream closes at the end of this statement, so the text is on file before it
      // is read back below.
      std::ofstream(path, std::ios::binary) << c.text;
    }
    std::ifstream in(path, std::ios::binary);
    // This leaves check_all at once: later cases and the Python pass do not run.
    ASSERT_TRUE(in) << "missing golden file " << path;
    std::stringstream ss;
    ss << in.rdbuf();
    EXPECT_EQ(c.text, ss.str());
    files.push_back(path);
  }
  if (std::system("command -v python3 >/dev/null 2>&1") != 0) {
    // A missing interpreter fails the test and is not a skip.
    ADD_FAILURE() << "python3 is needed to check the golden texts";
    return;
  }
  const auto lines = python_keys(files);
  // Must hold before the loop indexes lines by case.
  ASSERT_EQ(lines.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    std::string want;
    for (const auto& k : cases[i].keys) want += (want.empty() ? "" : ",") + k;
    EXPECT_EQ(lines[i], want) << cases[i].name;
  }
}

}  // namespace tqv_core::records::golden
