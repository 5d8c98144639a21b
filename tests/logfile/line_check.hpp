// Checks that a log file's text is made of whole lines of the log format.
#pragma once

#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace tqv_logfile_test {

inline const std::regex& line_pattern() {
  static const std::regex re(R"(^[0-9]+\.[0-9]{3} (ERROR|WARN |INFO |DEBUG|TRACE) [^\x00-\x1f]*?: [^\x00-\x1f]*$)");
  return re;
}

// The lines of the text; the text must end with a line feed.
inline std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The lines that do not match the format (empty when all do).
inline std::vector<std::string> bad_lines(const std::string& text) {
  std::vector<std::string> bad;
  if (!text.empty() && text.back() != '\n') bad.push_back("<no line feed at the end>");
  for (const auto& line : split_lines(text)) {
    if (!std::regex_match(line, line_pattern())) bad.push_back(line);
  }
  return bad;
}

}  // namespace tqv_logfile_test
