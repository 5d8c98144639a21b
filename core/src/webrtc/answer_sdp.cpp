/*
 * Edits SDP text as whole lines. adjust_answer() cuts the answer into a session part and one
 * section per "m=" line, rewrites or adds lines in the sections that list the payload type, and
 * joins everything again with CRLF. fmtp_of() reads the parameters that a caller can pass to it as
 * `fmtp`. No state is kept between calls.
 */
#include "webrtc/answer_sdp.hpp"

#include <vector>

namespace tqv_core::webrtc {

namespace {

// Accepts both LF and CRLF. A final newline yields no extra empty entry, while blank lines in
// between are kept for the caller to deal with.
std::vector<std::string> split_lines(std::string_view sdp) {
  std::vector<std::string> lines;
  while (!sdp.empty()) {
    const auto nl = sdp.find('\n');
    std::string_view line = sdp.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.emplace_back(line);
    if (nl == std::string_view::npos) break;
    sdp.remove_prefix(nl + 1);
  }
  return lines;
}

// "m=video 9 UDP/TLS/RTP/SAVPF 116 117" lists the payload type?
bool media_lists(const std::string& mline, const std::string& pt) {
  std::string_view rest(mline);
  // Skips "m=video", the port and the protocol, so that a port equal to the payload type is not
  // taken for a match.
  for (int field = 0; field < 3; ++field) {
    const auto sp = rest.find(' ');
    if (sp == std::string_view::npos) return false;
    rest.remove_prefix(sp + 1);
  }
  while (!rest.empty()) {
    const auto sp = rest.find(' ');
    // Whole tokens are compared: 16 does not match 116. At the last token `sp` is npos and substr
    // takes the rest.
    if (rest.substr(0, sp) == pt) return true;
    if (sp == std::string_view::npos) break;
    rest.remove_prefix(sp + 1);
  }
  return false;
}

}  // namespace

std::optional<std::string> fmtp_of(std::string_view sdp, std::uint8_t payload_type) {
  // The closing space keeps payload type 9 from matching "a=fmtp:96 ...".
  const std::string prefix = "a=fmtp:" + std::to_string(payload_type) + " ";
  for (const auto& line : split_lines(sdp)) {
    if (line.starts_with(prefix)) return line.substr(prefix.size());
  }
  return std::nullopt;
}

std::string adjust_answer(std::string_view answer, std::uint8_t payload_type, std::string_view fmtp,
                          std::string_view stream_id, std::string_view track_id) {
  const std::string pt = std::to_string(payload_type);
  const std::string fmtp_prefix = "a=fmtp:" + pt + " ";
  const std::string rtpmap_prefix = "a=rtpmap:" + pt + " ";
  const std::string msid = std::string(stream_id) + " " + std::string(track_id);

  // Sections: the session part, then one per m= line.
  std::vector<std::vector<std::string>> sections(1);
  for (auto& line : split_lines(answer)) {
    if (line.empty()) continue;
    if (line.starts_with("m=")) sections.emplace_back();
    sections.back().push_back(std::move(line));
  }

  std::string out;
  for (auto& section : sections) {
    const bool ours = !section.empty() && section.front().starts_with("m=") && media_lists(section.front(), pt);
    bool fmtp_seen = false;
    bool msid_seen = false;
    std::vector<std::string> lines;
    for (auto& line : section) {
      if (ours && line.starts_with(fmtp_prefix)) {
        line = fmtp_prefix + std::string(fmtp);
        fmtp_seen = true;
      } else if (line.starts_with("a=ssrc:")) {
        // Done in each section, ours or not. Everything from " msid:" on is replaced; an a=ssrc
        // line without it, such as a cname, stays as it is.
        const auto at = line.find(" msid:");
        if (at != std::string::npos) line = line.substr(0, at) + " msid:" + msid;
      } else if (ours && line.starts_with("a=msid:")) {
        line = "a=msid:" + msid;
        msid_seen = true;
      }
      lines.push_back(std::move(line));
    }
    // Without an rtpmap line for the payload type there is no place to attach the parameters, and
    // nothing is added.
    if (ours && !fmtp_seen && !fmtp.empty()) {
      for (std::size_t i = 0; i < lines.size(); ++i) {
        if (lines[i].starts_with(rtpmap_prefix)) {
          lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(i) + 1, fmtp_prefix + std::string(fmtp));
          break;
        }
      }
    }
    if (ours && !msid_seen) {
      // The new line goes right after a=mid, or at the section's end when there is none.
      std::size_t at = lines.size();
      for (std::size_t i = 0; i < lines.size(); ++i) {
        if (lines[i].starts_with("a=mid:")) {
          at = i + 1;
          break;
        }
      }
      lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(at), "a=msid:" + msid);
    }
    for (const auto& line : lines) out += line + "\r\n";
  }
  return out;
}

}  // namespace tqv_core::webrtc
