/*
 * Exercises the session helpers that read an SDP offer and a WebRTC stats report: picking an H264
 * payload, describing its codec, finding a media id, and reporting the route and the receiver's
 * loss. The tests are mostly tables of input and expected result, so a new rule usually means a
 * new row. The helpers that read SDP or build JSON take all their input as arguments, and their
 * rows don't affect one another. The loss readings are different: they share totals carried from
 * one call to the next, so their order is part of the test.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "session/sdp.hpp"

namespace {

using namespace tqv_core::session;
using nlohmann::json;

// The line end follows the last line too, so the text is made only of complete lines, and an empty
// list gives an empty string. Passing the line end in lets the same offer be built with LF or
// CRLF.
std::string lines(const std::vector<std::string>& ls, const char* eol = "\n") {
  std::string out;
  for (const auto& l : ls) out += l + eol;
  return out;
}

struct ChooseCase {
  const char* name;
  std::vector<std::string> sdp;
  // The initializers give the fmtp text, then the payload type, then the profile number: 2 for
  // High, 1 for Main, 0 for Constrained Baseline. nullopt means that no payload in the offer can
  // be used.
  std::optional<H264Choice> expected;
};

// The profile decides first and the position in the offer only breaks ties. In profile-level-id
// the first two hex digits are the profile_idc: 64 is High, 4d Main, 42 Baseline. The next two are
// constraint flags, which is why 42e01f counts as Constrained Baseline and 42001f as plain
// Baseline. So 640c1f on payload 98 beats 42e01f on 96 whichever is listed first, while two equal
// profiles on 100 and 101 give 101.
TEST(ChooseH264Payload, Table) {
  const std::string pm1 = "packetization-mode=1;";
  // The expected fmtp text is what follows the payload type and one space, unchanged: a second
  // space stays in the result, although parsing ignores blanks around each part. The packetization
  // mode has to be exactly 1, so 10 must not pass as a prefix match, and a repeated key is read
  // from its first occurrence. Payload types are compared as numbers, so +96 in the rtpmap finds
  // the fmtp of 96, while 256 is out of range. The rtpmap and fmtp lines are joined by payload
  // type and not by order.
  const std::vector<ChooseCase> cases = {
      {"constrained high beats earlier constrained baseline",
       {"a=rtpmap:96 H264/90000", "a=fmtp:96 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f",
        "a=rtpmap:98 H264/90000", "a=fmtp:98 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=640c1f"},
       H264Choice{"level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=640c1f", 98, 2}},
      {"plain high still beats constrained baseline",
       {"a=rtpmap:96 H264/90000", "a=fmtp:96 packetization-mode=1;profile-level-id=42e01f", "a=rtpmap:98 H264/90000",
        "a=fmtp:98 packetization-mode=1;profile-level-id=64001f"},
       H264Choice{"packetization-mode=1;profile-level-id=64001f", 98, 2}},
      {"high listed first beats later baseline",
       {"a=rtpmap:98 H264/90000", "a=fmtp:98 packetization-mode=1;profile-level-id=640c1f", "a=rtpmap:96 H264/90000",
        "a=fmtp:96 packetization-mode=1;profile-level-id=42e01f"},
       H264Choice{"packetization-mode=1;profile-level-id=640c1f", 98, 2}},
      {"tie goes to the later payload type",
       {"a=rtpmap:100 H264/90000", "a=fmtp:100 packetization-mode=1;profile-level-id=42e01f",
        "a=rtpmap:101 H264/90000", "a=fmtp:101 profile-level-id=42e01f;packetization-mode=1"},
       H264Choice{"profile-level-id=42e01f;packetization-mode=1", 101, 0}},
      {"main ranks above constrained baseline, below high",
       {"a=rtpmap:96 H264/90000", "a=fmtp:96 packetization-mode=1;profile-level-id=4d001f", "a=rtpmap:97 H264/90000",
        "a=fmtp:97 packetization-mode=1;profile-level-id=42e01f"},
       H264Choice{"packetization-mode=1;profile-level-id=4d001f", 96, 1}},
      {"constrained baseline outranks plain baseline",
       {"a=rtpmap:97 H264/90000", "a=fmtp:97 packetization-mode=1;profile-level-id=42e01f", "a=rtpmap:96 H264/90000",
        "a=fmtp:96 packetization-mode=1;profile-level-id=42001f"},
       H264Choice{"packetization-mode=1;profile-level-id=42e01f", 97, 0}},
      {"packetization mode 0 unusable", {"a=rtpmap:96 H264/90000", "a=fmtp:96 packetization-mode=0;profile-level-id=42e01f"}, std::nullopt},
      {"packetization mode 10 unusable", {"a=rtpmap:96 H264/90000", "a=fmtp:96 packetization-mode=10;profile-level-id=42e01f"}, std::nullopt},
      {"no packetization mode unusable", {"a=rtpmap:96 H264/90000", "a=fmtp:96 profile-level-id=42e01f"}, std::nullopt},
      {"only the first packetization mode counts",
       {"a=rtpmap:96 H264/90000", "a=fmtp:96 packetization-mode=0;packetization-mode=1;profile-level-id=42e01f"}, std::nullopt},
      {"profile-level-id of three characters", {"a=rtpmap:96 H264/90000", "a=fmtp:96 packetization-mode=1;profile-level-id=42e"}, std::nullopt},
      {"profile-level-id not hex", {"a=rtpmap:96 H264/90000", "a=fmtp:96 packetization-mode=1;profile-level-id=zze01f"}, std::nullopt},
      {"unknown profile_idc", {"a=rtpmap:96 H264/90000", "a=fmtp:96 packetization-mode=1;profile-level-id=58001f"}, std::nullopt},
      {"upper-case level id and spaces around parts",
       {"a=rtpmap:96 H264/90000", "a=fmtp:96  packetization-mode=1 ; profile-level-id=640C1F"},
       H264Choice{" packetization-mode=1 ; profile-level-id=640C1F", 96, 2}},
      {"lower-case encoding with channels qualifies",
       {"a=rtpmap:96 h264/90000/1", "a=fmtp:96 packetization-mode=1;profile-level-id=42e01f"},
       H264Choice{"packetization-mode=1;profile-level-id=42e01f", 96, 0}},
      {"clock rate 9000 does not qualify", {"a=rtpmap:96 H264/9000", "a=fmtp:96 packetization-mode=1;profile-level-id=42e01f"}, std::nullopt},
      {"rtpmap without a space", {"a=rtpmap:96H264/90000", "a=fmtp:96 packetization-mode=1;profile-level-id=42e01f"}, std::nullopt},
      {"payload type 256", {"a=rtpmap:256 H264/90000", "a=fmtp:256 packetization-mode=1;profile-level-id=42e01f"}, std::nullopt},
      {"plus sign allowed once",
       {"a=rtpmap:+96 H264/90000", "a=fmtp:96 packetization-mode=1;profile-level-id=42e01f"},
       H264Choice{"packetization-mode=1;profile-level-id=42e01f", 96, 0}},
      {"lone sign unusable", {"a=rtpmap:+ H264/90000", "a=fmtp:+ packetization-mode=1;profile-level-id=42e01f"}, std::nullopt},
      {"rtpmap without fmtp skipped", {"a=rtpmap:96 H264/90000", "a=rtpmap:97 VP8/90000", "a=fmtp:97 packetization-mode=1;profile-level-id=42e01f"}, std::nullopt},
      {"fmtp before rtpmap and later fmtp replaces earlier",
       {"a=fmtp:96 packetization-mode=0;profile-level-id=42e01f", "a=fmtp:96 packetization-mode=1;profile-level-id=4d001f",
        "a=rtpmap:96 H264/90000"},
       H264Choice{"packetization-mode=1;profile-level-id=4d001f", 96, 1}},
      {"empty offer", {}, std::nullopt},
  };
  // Both runs expect the same fmtp text, which holds no carriage return, so one left at the end of
  // a CRLF line would fail the comparison. EXPECT lets the remaining rows run after a failure, and
  // the row's name tells which one it was.
  for (const auto& c : cases) {
    EXPECT_EQ(choose_h264_payload(lines(c.sdp)), c.expected) << c.name;
    // CRLF line ends behave exactly like LF.
    EXPECT_EQ(choose_h264_payload(lines(c.sdp, "\r\n")), c.expected) << c.name << " (CRLF)";
  }
}

TEST(ChooseH264Payload, DefaultAndNames) {
  const auto d = default_h264_choice();
  EXPECT_EQ(d.payload_type, 102);
  EXPECT_EQ(d.fmtp, "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f");
  // The profile number has to agree with the fmtp text above: 42e01f is Constrained Baseline, the
  // same 0 that the table expects for it.
  EXPECT_EQ(d.profile, 0);
  EXPECT_EQ(h264_profile_name(0), "H264 Constrained Baseline");
  EXPECT_EQ(h264_profile_name(1), "H264 Main");
  EXPECT_EQ(h264_profile_name(2), "H264 High");
}

// The fmtp text passed in must come back unchanged, since it has to match what was negotiated.
TEST(H264CodecCapability, FieldsAndFeedbackOrder) {
  const auto cap = h264_codec_capability("packetization-mode=1;profile-level-id=42e01f");
  EXPECT_EQ(cap.mime_type, "video/H264");
  EXPECT_EQ(cap.clock_rate, 90000u);
  EXPECT_EQ(cap.channels, 0);
  EXPECT_EQ(cap.sdp_fmtp_line, "packetization-mode=1;profile-level-id=42e01f");
  // Vector equality compares length and order as well as content, so adding, removing or moving a
  // feedback entry fails here.
  const std::vector<RtcpFeedback> fb = {{"nack", ""}, {"nack", "pli"}, {"ccm", "fir"}, {"goog-remb", ""}};
  EXPECT_EQ(cap.rtcp_feedback, fb);
}

// The first mid line wins, even when no m= line comes before it, as the second row shows. Blanks
// before the attribute and around its value are trimmed, including a tab or carriage return at the
// end. The attribute name is case-sensitive, so a=MID finds nothing and gives nullopt.
TEST(FirstMediaMid, Table) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"v=0\r\nm=video 9 UDP/TLS/RTP/SAVPF 96\r\na=mid:0\r\nm=application 9\r\na=mid:1\r\n", "0"},
      {"v=0\na=mid:video \t\r\na=mid:x\n", "video"},
      {"v=0\na=mid:\r\n", ""},
      {"v=0\n  a=mid: 7\n", "7"},
      {"v=0\na=MID:1\n", std::nullopt},
      {"v=0\r\nm=video 9\r\n", std::nullopt},
  };
  for (const auto& [sdp, expected] : cases) EXPECT_EQ(first_media_mid(sdp), expected) << sdp;
}

// The whole-object comparisons also show that the candidate's id and its local or remote flag stay
// out of the JSON.
TEST(CandidateJson, TextForms) {
  EXPECT_EQ(candidate_json({"c1", false, CandidateType::Host, "udp", RelayProtocol::Unspecified}),
            (json{{"type", "host"}, {"protocol", "udp"}, {"relay_protocol", "unspecified"}}));
  EXPECT_EQ(candidate_json({"c2", false, CandidateType::Relay, "udp", RelayProtocol::Tls}),
            (json{{"type", "relay"}, {"protocol", "udp"}, {"relay_protocol", "tls"}}));
  // An unspecified type is written with a capital U, while an unspecified relay protocol is all
  // lower case. Code that compares these texts depends on the difference.
  EXPECT_EQ(candidate_json({"c3", true, CandidateType::Unspecified, "tcp", RelayProtocol::Tcp})["type"], "Unspecified");
  // The relay protocol is written for a candidate that is not a relay too.
  EXPECT_EQ(candidate_json({"c4", true, CandidateType::Prflx, "udp", RelayProtocol::Udp})["relay_protocol"], "udp");
  EXPECT_EQ(candidate_json({"c5", true, CandidateType::Srflx, "udp", RelayProtocol::Udp})["type"], "srflx");
}

TEST(ConnectionRoute, Table) {
  // The ids tie the records together: a pair names its local and remote candidates, and the
  // transport names its selected pair, here P2.
  const CandidateStats local_host{"L1", false, CandidateType::Host, "udp", RelayProtocol::Unspecified};
  const CandidateStats local_relay{"L2", false, CandidateType::Relay, "udp", RelayProtocol::Udp};
  const CandidateStats remote_host{"R1", true, CandidateType::Host, "udp", RelayProtocol::Unspecified};
  const CandidateStats remote_relay{"R2", true, CandidateType::Relay, "udp", RelayProtocol::Tcp};
  const TransportStats transport{"T", "P2", "TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256", "AES_CM_128_HMAC_SHA1_80", "DTLS 1.2"};
  // Works on a copy, so the shared transport keeps P2 selected for the later checks. An id that
  // matches no pair forces the fallback to a nominated pair.
  auto with_selected = [&](std::string id) { auto t = transport; t.selected_candidate_pair_id = std::move(id); return t; };

  // The ciphers belong to the transport and not to a pair, so they are reported even when both
  // ends are null.
  const json ciphers_only = {{"local", nullptr},  {"remote", nullptr},
                             {"relay", false},    {"dtls_cipher", transport.dtls_cipher},
                             {"srtp_cipher", transport.srtp_cipher}, {"tls_version", transport.tls_version}};

  // No transport: null.
  EXPECT_TRUE(connection_route({local_host, CandidatePairStats{"P1", "L1", "R1", true}}).is_null());
  EXPECT_TRUE(connection_route({}).is_null());

  // Selected pair missing and no nominated pair: ciphers only.
  EXPECT_EQ(connection_route({local_host, remote_host, CandidatePairStats{"P1", "L1", "R1", false}, transport}), ciphers_only);

  // Selected pair found, even though another is nominated; relayed remote makes the route relayed.
  auto route = connection_route({local_host, local_relay, remote_host, remote_relay,
                                 CandidatePairStats{"P1", "L2", "R1", true}, CandidatePairStats{"P2", "L1", "R2", false},
                                 transport});
  // P2 joins L1 and R2. Had the nominated P1 been taken, the local end would be the relay L2.
  EXPECT_EQ(route["local"], candidate_json(local_host));
  EXPECT_EQ(route["remote"], candidate_json(remote_relay));
  EXPECT_EQ(route["relay"], true);

  // Fallback to the first nominated pair; relayed local.
  route = connection_route({local_host, local_relay, remote_host, CandidatePairStats{"P0", "L1", "R1", false},
                            CandidatePairStats{"P1", "L2", "R1", true}, CandidatePairStats{"P3", "L1", "R1", true},
                            with_selected("gone")});
  // No pair is called "gone" and P0 is not nominated, so P1 is taken with L2 as its local end.
  // Taking P0 or P3 would give the host L1 instead.
  EXPECT_EQ(route["local"], candidate_json(local_relay));
  EXPECT_EQ(route["relay"], true);

  // Host to host, a candidate missing from the table gives null; last transport wins.
  route = connection_route({with_selected("x"), local_host, CandidatePairStats{"P2", "L1", "R9", true}, transport});
  EXPECT_EQ(route["local"], candidate_json(local_host));
  // R9 is not among the candidates. Only that end becomes null, the local one is still filled in,
  // and an unknown end does not count as relayed.
  EXPECT_TRUE(route["remote"].is_null());
  EXPECT_EQ(route["relay"], false);

  // Members in ascending key order.
  EXPECT_EQ(ciphers_only.dump().substr(0, 15), "{\"dtls_cipher\":");
  EXPECT_EQ(connection_route({transport}).dump(), ciphers_only.dump());
}

}  // namespace

namespace {

// Builds a report with a single remote-inbound record. Passing nullopt for both totals leaves only
// the fraction to go by.
StatsReport rr(double fraction, std::optional<std::int64_t> lost, std::optional<std::uint64_t> seq) {
  RemoteInboundRtpStats r{"r", fraction, 0.01, {}, {}};
  r.packets_lost = lost;
  r.highest_seq = seq;
  return {r};
}

// Readings one after another: the loss of each comes from the totals since
// the previous reading when there are totals, else the report's fraction.
TEST(ReceiverReport, LossSincePreviousReadingFromTheTotals) {
  struct Step {
    StatsReport report;
    double loss;
  };
  // The loss is the growth in lost packets divided by the growth in the highest sequence number.
  // From 550 and 1500 to 560 and 2500 that is 10 / 1000 = 0.01. With no growth in the sequence
  // number there is nothing to divide by. The reading without totals must leave the stored ones
  // alone, or the last step could not measure from 540 and 2600.
  const std::vector<Step> steps = {
      {rr(0.5, 100, 1000), 0.5},    // first reading: nothing to compare, the fraction
      {rr(0.0, 550, 1500), 0.9},    // 450 of 500 lost, the newest report said 0
      {rr(0.0, 550, 1500), 0.0},    // no new packet expected: the fraction stands
      {rr(0.2, 560, 2500), 0.01},   // 10 of 1000
      {rr(0.0, 540, 2600), 0.0},    // duplicates lowered the count: not below 0
      {rr(0.3, std::nullopt, 2700), 0.3},  // no totals: the fraction
      {rr(0.0, 640, 2700), 1.0},    // totals again: 100 of 100 since the last ones (2600)
  };
  // Lives outside the loop because each call compares with these totals and then updates them
  // through the pointer. It starts empty, so the first reading has no predecessor.
  std::optional<ReceiverTotals> previous;
  for (size_t i = 0; i < steps.size(); ++i) {
    const auto r = receiver_report(steps[i].report, &previous);
    // ASSERT stops here because the next line dereferences the result.
    ASSERT_TRUE(r) << i;
    EXPECT_NEAR(r->loss, steps[i].loss, 1e-9) << "reading " << i;
  }
  // Without a place for the totals the fraction is taken as it is.
  EXPECT_DOUBLE_EQ(receiver_report(rr(0.25, 10, 10))->loss, 0.25);
}

}  // namespace
