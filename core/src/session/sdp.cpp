/*
 * Reads what a session needs from SDP text and from WebRTC statistics. For SDP, small walkers
 * split the text into trimmed lines and parameters, and the H.264 choice ranks each offered
 * payload type by its fmtp parameters and keeps the best. For statistics, one function describes
 * the selected network route as JSON and another extracts loss and round-trip time. The only state
 * carried between calls is the receiver totals, which the caller owns and passes back in.
 */
#include "session/sdp.hpp"

#include <algorithm>
#include <map>

namespace tqv_core::session {

namespace {

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

// Trimming also removes the CR of a CRLF line end. Text without a newline is passed on as one
// line, and empty text still causes one call with an empty line.
template <typename F>
void for_each_line(std::string_view sdp, F&& f) {
  while (true) {
    const auto nl = sdp.find('\n');
    f(trim(sdp.substr(0, nl)));
    if (nl == std::string_view::npos) break;
    sdp.remove_prefix(nl + 1);
  }
}

// The callback returns true to stop the walk, which lets a search end at its first match.
template <typename F>
void for_each_part(std::string_view text, char sep, F&& f) {
  while (true) {
    const auto at = text.find(sep);
    if (f(trim(text.substr(0, at)))) return;
    if (at == std::string_view::npos) return;
    text.remove_prefix(at + 1);
  }
}

// Unsigned decimal 0..255 with at most one leading "+".
std::optional<std::uint8_t> parse_payload_type(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  unsigned value = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
    // Testing after each digit keeps the value at 2,559 or less, so a long run of digits cannot
    // overflow.
    if (value > 255) return std::nullopt;
  }
  return static_cast<std::uint8_t>(value);
}

// Accepts lower-case digits only, so the caller lowers the text first. It does not check the
// length: the caller passes exactly two characters.
std::optional<unsigned> hex_byte(std::string_view s) {
  unsigned value = 0;
  for (char c : s) {
    value <<= 4;
    if (c >= '0' && c <= '9') value |= static_cast<unsigned>(c - '0');
    else if (c >= 'a' && c <= 'f') value |= static_cast<unsigned>(c - 'a' + 10);
    else return std::nullopt;
  }
  return value;
}

char ascii_upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// A higher rank is preferred; `profile` is the number that h264_profile_name takes.
struct Rank {
  int rank;
  std::uint8_t profile;
};

// Returns nothing for parameters that cannot be used: packetization-mode must be present and 1,
// and the profile must be one of the three known below. If a key is repeated, its first occurrence
// decides.
std::optional<Rank> h264_fmtp_rank(std::string_view params) {
  std::optional<bool> mode_one;
  for_each_part(params, ';', [&](std::string_view part) {
    if (!part.starts_with("packetization-mode=")) return false;
    mode_one = (part == "packetization-mode=1");
    return true;
  });
  if (!mode_one.value_or(false)) return std::nullopt;

  std::optional<std::string> level_id;
  for_each_part(params, ';', [&](std::string_view part) {
    constexpr std::string_view key = "profile-level-id=";
    if (!part.starts_with(key)) return false;
    std::string value(part.substr(key.size()));
    for (char& c : value) c = ascii_lower(c);
    level_id = std::move(value);
    return true;
  });
  // Only the first four hex digits, profile and constraint flags, are read; the level after them
  // does not affect the rank.
  if (!level_id || level_id->size() < 4) return std::nullopt;
  const auto idc = hex_byte(std::string_view(*level_id).substr(0, 2));
  const auto flags = hex_byte(std::string_view(*level_id).substr(2, 2));
  if (!idc || !flags) return std::nullopt;

  // "42e01f" splits into 0x42 and flags 0xe0; bit 0x40 is set, so it ranks 2 with profile 0.
  // "640c1f" has both 0x08 and 0x04 set and ranks 5, above plain High at 4.
  switch (*idc) {
    case 0x42: return Rank{(*flags & 0x40) ? 2 : 1, 0};
    case 0x4d: return Rank{3, 1};
    case 0x64: return Rank{((*flags & 0x08) && (*flags & 0x04)) ? 5 : 4, 2};
    default: return std::nullopt;
  }
}

}  // namespace

H264Choice default_h264_choice() {
  return H264Choice{"level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f", 102, 0};
}

std::string_view h264_profile_name(std::uint8_t profile) {
  switch (profile) {
    case 1: return "H264 Main";
    case 2: return "H264 High";
    default: return "H264 Constrained Baseline";
  }
}

std::optional<H264Choice> choose_h264_payload(std::string_view sdp) {
  std::vector<std::uint8_t> h264_types;
  std::map<std::uint8_t, std::string> fmtp;

  // Both kinds of line are collected before any ranking, so an fmtp line may come before or after
  // its rtpmap line.
  for_each_line(sdp, [&](std::string_view line) {
    if (line.starts_with("a=rtpmap:")) {
      const auto rest = line.substr(9);
      const auto space = rest.find(' ');
      if (space == std::string_view::npos || space + 1 >= rest.size()) return;
      std::string encoding(rest.substr(space + 1));
      for (char& c : encoding) c = ascii_upper(c);
      // A prefix match, so text after the clock rate does not rule the type out.
      if (!encoding.starts_with("H264/90000")) return;
      if (const auto pt = parse_payload_type(rest.substr(0, space))) h264_types.push_back(*pt);
    } else if (line.starts_with("a=fmtp:")) {
      const auto rest = line.substr(7);
      const auto space = rest.find(' ');
      if (space == std::string_view::npos) return;
      if (const auto pt = parse_payload_type(rest.substr(0, space))) {
        fmtp[*pt] = std::string(rest.substr(space + 1));
      }
    }
  });

  std::optional<H264Choice> kept;
  int kept_rank = 0;
  for (const auto pt : h264_types) {
    const auto it = fmtp.find(pt);
    if (it == fmtp.end()) continue;
    const auto rank = h264_fmtp_rank(it->second);
    if (!rank) continue;
    // On equal rank the later rtpmap entry wins: with 102 and then 108 both at rank 2, 108 is
    // kept.
    if (!kept || rank->rank >= kept_rank) {
      kept = H264Choice{it->second, pt, rank->profile};
      kept_rank = rank->rank;
    }
  }
  return kept;
}

CodecCapability h264_codec_capability(std::string_view fmtp) {
  return CodecCapability{
      .mime_type = "video/H264",
      .clock_rate = 90000,
      .channels = 0,
      .sdp_fmtp_line = std::string(fmtp),
      .rtcp_feedback = {{"nack", ""}, {"nack", "pli"}, {"ccm", "fir"}, {"goog-remb", ""}},
  };
}

std::optional<std::string> first_media_mid(std::string_view sdp) {
  std::optional<std::string> mid;
  for_each_line(sdp, [&](std::string_view line) {
    // The walk cannot stop early, so the test on `mid` is what keeps the first value.
    if (!mid && line.starts_with("a=mid:")) mid = std::string(trim(line.substr(6)));
  });
  return mid;
}

std::string_view candidate_type_name(CandidateType type) {
  switch (type) {
    case CandidateType::Host: return "host";
    case CandidateType::Srflx: return "srflx";
    case CandidateType::Prflx: return "prflx";
    case CandidateType::Relay: return "relay";
    case CandidateType::Unspecified: break;
  }
  return "Unspecified";
}

nlohmann::json candidate_json(const CandidateStats& candidate) {
  std::string_view relay = "unspecified";
  switch (candidate.relay_protocol) {
    case RelayProtocol::Udp: relay = "udp"; break;
    case RelayProtocol::Tcp: relay = "tcp"; break;
    case RelayProtocol::Tls: relay = "tls"; break;
    case RelayProtocol::Unspecified: break;
  }
  return nlohmann::json{{"type", candidate_type_name(candidate.type)},
                        {"protocol", candidate.protocol},
                        {"relay_protocol", relay}};
}

nlohmann::json connection_route(const StatsReport& report) {
  // These pointers refer to entries inside `report`; the result copies what it needs and does not
  // depend on them afterwards.
  std::map<std::string, const CandidateStats*> candidates;
  std::vector<const CandidatePairStats*> pairs;
  const TransportStats* transport = nullptr;
  for (const auto& entry : report) {
    if (const auto* c = std::get_if<CandidateStats>(&entry)) candidates[c->id] = c;
    else if (const auto* p = std::get_if<CandidatePairStats>(&entry)) pairs.push_back(p);
    else if (const auto* t = std::get_if<TransportStats>(&entry)) transport = t;
  }
  if (transport == nullptr) return nullptr;

  // The transport's selected pair comes first, then the first nominated one. With neither, both
  // sides are null and `relay` is false.
  const CandidatePairStats* pair = nullptr;
  for (const auto* p : pairs) {
    if (p->id == transport->selected_candidate_pair_id) { pair = p; break; }
  }
  if (pair == nullptr) {
    for (const auto* p : pairs) {
      if (p->nominated) { pair = p; break; }
    }
  }

  auto side = [&](const std::string& id) -> nlohmann::json {
    const auto it = candidates.find(id);
    return it == candidates.end() ? nlohmann::json(nullptr) : candidate_json(*it->second);
  };
  nlohmann::json local = pair ? side(pair->local_candidate_id) : nlohmann::json(nullptr);
  nlohmann::json remote = pair ? side(pair->remote_candidate_id) : nlohmann::json(nullptr);
  // The object test must come first, because value() throws on null.
  auto is_relay = [](const nlohmann::json& c) { return c.is_object() && c.value("type", "") == "relay"; };
  const bool relay = is_relay(local) || is_relay(remote);

  return nlohmann::json{{"local", std::move(local)},
                        {"remote", std::move(remote)},
                        {"relay", relay},
                        {"dtls_cipher", transport->dtls_cipher},
                        {"srtp_cipher", transport->srtp_cipher},
                        {"tls_version", transport->tls_version}};
}

// Uses the first remote inbound entry. Its own loss fraction stands unless `previous` holds older
// totals and the sequence number has advanced; then loss covers the interval between the two
// calls.
std::optional<ReceiverReport> receiver_report(const StatsReport& report, std::optional<ReceiverTotals>* previous) {
  for (const auto& entry : report) {
    if (const auto* r = std::get_if<RemoteInboundRtpStats>(&entry)) {
      ReceiverReport out{r->fraction_lost, std::nullopt};
      if (r->round_trip_time) out.rtt_ms = *r->round_trip_time * 1000;
      if (previous && r->packets_lost && r->highest_seq) {
        const ReceiverTotals now{*r->packets_lost, *r->highest_seq};
        if (*previous && now.highest_seq > (*previous)->highest_seq) {
          // From sequence 1000 to 1100 with lost going from 5 to 8, loss is 3 / 100 = 0.03. The
          // test above keeps the divisor over zero.
          const double expected = static_cast<double>(now.highest_seq - (*previous)->highest_seq);
          const double lost = static_cast<double>(now.lost - (*previous)->lost);
          out.loss = std::clamp(lost / expected, 0.0, 1.0);
        }
        *previous = now;
      }
      return out;
    }
  }
  return std::nullopt;
}

}  // namespace tqv_core::session
