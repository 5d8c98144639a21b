// Recent critical and error entries of the systemd journal.
#include <string>

#include "diag/readers.hpp"
#include "diag/text.hpp"

namespace tqv_core::diag {
namespace {

// Newest first, priorities emerg to err, as one JSON object per line.
const std::vector<std::string> kJournalArgs = {"--no-pager", "-q", "-r", "-o", "json", "-p", "0..3", "-n", "20"};

// journalctl writes a field as a string, or as an array of byte values when
// it is not valid UTF-8.
std::optional<std::string> field_text(const json& entry, const char* key) {
  auto it = entry.find(key);
  if (it == entry.end()) return std::nullopt;
  if (it->is_string()) return to_valid_utf8(it->get_ref<const std::string&>());
  if (!it->is_array()) return std::nullopt;
  std::string bytes;
  for (const auto& b : *it) {
    if (!b.is_number_unsigned() || b.get<std::uint64_t>() > 255) return std::nullopt;
    bytes += static_cast<char>(b.get<std::uint64_t>());
  }
  return to_valid_utf8(bytes);
}

}  // namespace

json parse_journal(std::string_view lines) {
  json out = json::array();
  while (!lines.empty() && out.size() < kMaxErrors) {
    const auto nl = lines.find('\n');
    const std::string_view line = lines.substr(0, nl);
    lines = nl == std::string_view::npos ? std::string_view() : lines.substr(nl + 1);
    json entry = json::parse(line.begin(), line.end(), nullptr, false);
    if (entry.is_discarded() || !entry.is_object()) continue;

    const auto micros = parse_u64(field_text(entry, "__REALTIME_TIMESTAMP").value_or(""));
    auto source = field_text(entry, "SYSLOG_IDENTIFIER");
    if (!source) source = field_text(entry, "_COMM");
    std::string msg = field_text(entry, "MESSAGE").value_or("");
    msg = msg.substr(0, msg.find('\n'));

    json e = json::object();
    e["ts"] = micros.value_or(0) / 1'000'000;
    e["source"] = cut_chars(source.value_or(""), kMaxMessageChars);
    e["kind"] = "event_" + cut_chars(field_text(entry, "PRIORITY").value_or(""), 8);
    e["msg"] = cut_chars(std::move(msg), kMaxMessageChars);
    out.push_back(std::move(e));
  }
  return out;
}

json recent_system_errors(const DiagSource& src) {
  if (!src.run_tool) return json::array();
  // No journal (a container) or no journalctl: nothing to report.
  auto text = src.run_tool(Tool::Journalctl, kJournalArgs);
  return text ? parse_journal(*text) : json::array();
}

}  // namespace tqv_core::diag
