// The adapter's pure parts: ICE server URIs, the DTLS fingerprint check and
// the reading of webrtcbin's statistics.
#include <gtest/gtest.h>

#include "webrtc/answer_sdp.hpp"
#include "webrtc/dtls_fingerprint.hpp"
#include "webrtc/ice_servers.hpp"
#include "webrtc/stats.hpp"

namespace {

using namespace tqv_core::webrtc;
using nlohmann::json;

constexpr const char* kPem =
    "-----BEGIN CERTIFICATE-----\n"
    "MIIBcjCCARmgAwIBAgIUGNfatuzGDBnyhwnI9qj17KW4iBIwCgYIKoZIzj0EAwIw\n"
    "DzENMAsGA1UEAwwEdGVzdDAeFw0yNjEyMTUwMzM2MDJaFw0zNjEyMTIwMzM2MDJa\n"
    "MA8xDTALBgNVBAMMBHRlc3QwWTATBgcqhkjOPQIBBggqhkjOPQMBBwNCAATU2q5Y\n"
    "bdZh9gaglrn8L6yM9bW67+vgfP5O1Ccp9aDLZDqlsKf2SidyQ8tB9dyxShXzlhqg\n"
    "wpAoA4feGS6nEL6Vo1MwUTAdBgNVHQ4EFgQU9nxJElf4JppY6/9h1iArPjUyJS8w\n"
    "HwYDVR0jBBgwFoAU9nxJElf4JppY6/9h1iArPjUyJS8wDwYDVR0TAQH/BAUwAwEB\n"
    "/zAKBggqhkjOPQQDAgNHADBEAiBa0RgtPtgXbg/MPQEVmxvy53nI9aEz//DVDVFY\n"
    "U0BbTQIgD2pxtyjO7q4Hkl/6QfdUcA4fHn0/22hNtoD5dFrVWiM=\n"
    "-----END CERTIFICATE-----\n";
// As `openssl x509 -fingerprint` prints them.
constexpr const char* kSha256 =
    "AC:7D:23:83:D1:2C:D6:AB:15:B8:A3:8A:05:F6:20:79:C9:04:CF:3C:48:29:35:60:83:A0:12:02:AA:A2:0B:DC";
constexpr const char* kSha1 = "C0:96:E3:E2:CC:80:05:1E:16:86:A6:84:8E:A3:46:26:EB:D4:D0:D2";

TEST(IceUris, StunTurnAndEncoding) {
  EXPECT_EQ(percent_encode("1700000000:viewer"), "1700000000%3Aviewer");
  EXPECT_EQ(percent_encode("a+b/c=@ ~-._"), "a%2Bb%2Fc%3D%40%20~-._");

  const auto uris = ice_uris({
      {{"turn:turn.example:3478?transport=udp", "turns:turn.example:5349"}, "1700000000:viewer", "x+y/z="},
      {{"stun:stun1.example:3478", "stun:stun2.example:19302", "http://nope", "turn:"}, "", ""},
  });
  ASSERT_TRUE(uris.stun.has_value());
  EXPECT_EQ(*uris.stun, "stun://stun1.example:3478");  // the first STUN server only
  ASSERT_EQ(uris.turn.size(), 2u);
  EXPECT_EQ(uris.turn[0], "turn://1700000000%3Aviewer:x%2By%2Fz%3D@turn.example:3478?transport=udp");
  EXPECT_EQ(uris.turn[1], "turns://1700000000%3Aviewer:x%2By%2Fz%3D@turn.example:5349");

  EXPECT_FALSE(ice_uris({}).stun.has_value());
  EXPECT_TRUE(ice_uris({}).turn.empty());
}

TEST(DtlsFingerprint, SdpLinesAreNormalised) {
  const auto fps = sdp_fingerprints(
      "v=0\r\na=fingerprint:SHA-256 ab:cd\r\nm=video 9\r\n a=fingerprint:sha-1  ef:01 \r\na=fingerprint:sha-256\r\n");
  ASSERT_EQ(fps.size(), 2u);
  EXPECT_EQ(fps[0], (SdpFingerprint{"sha-256", "AB:CD"}));
  EXPECT_EQ(fps[1], (SdpFingerprint{"sha-1", "EF:01"}));
}

TEST(DtlsFingerprint, CertificateAgainstOffer) {
  const auto der = pem_to_der(kPem);
  ASSERT_TRUE(der.has_value()) << der.error();
  EXPECT_EQ(certificate_fingerprint("sha-256", *der).value(), kSha256);
  EXPECT_EQ(certificate_fingerprint("sha-1", *der).value(), kSha1);
  EXPECT_FALSE(certificate_fingerprint("md5", *der).has_value());

  const std::string good = std::string("a=fingerprint:sha-256 ") + kSha256 + "\r\n";
  std::string lower = good;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string wrong = good;
  wrong[wrong.size() - 3] = (wrong[wrong.size() - 3] == '0') ? '1' : '0';

  struct Case {
    const char* name;
    std::string sdp;
    std::string pem;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"matching sha-256", "v=0\r\n" + good, kPem, true},
      {"lower-case line", "v=0\r\n" + lower, kPem, true},
      {"sha-1 line matches too", std::string("a=fingerprint:sha-1 ") + kSha1 + "\n", kPem, true},
      {"one of several matches", "a=fingerprint:sha-256 00:11\n" + good, kPem, true},
      {"one changed digit", wrong, kPem, false},
      {"no fingerprint at all", "v=0\r\nm=video 9\r\n", kPem, false},
      {"only an unknown algorithm", std::string("a=fingerprint:md5 ") + kSha1 + "\n", kPem, false},
      {"no certificate from the peer", good, "", false},
      {"garbled PEM", good, "-----BEGIN CERTIFICATE-----\n*&^\n-----END CERTIFICATE-----\n", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(verify_remote_certificate(c.pem, c.sdp).has_value(), c.ok) << c.name;
  }
}

TEST(StatsReport, FromWebrtcbinJson) {
  const json raw = {
      {"ice-candidate-pair_1",
       {{"type", "candidate-pair"}, {"id", "ice-candidate-pair_1"}, {"local-candidate-id", "L"},
        {"remote-candidate-id", "R"}, {"nominated", true}}},
      {"ice-candidate_L",
       {{"type", "local-candidate"}, {"id", "L"}, {"candidate-type", "relay"}, {"protocol", "udp"},
        {"relay-protocol", "tcp"}}},
      {"ice-candidate_R", {{"type", "remote-candidate"}, {"candidate-type", "prflx"}, {"protocol", "udp"}}},
      {"transport_1",
       {{"type", "transport"}, {"selected-candidate-pair-id", "ice-candidate-pair_1"}, {"dtls-cipher", "X"}}},
      {"codec", {{"type", "codec"}}},
      {"junk", 5},
  };
  const auto report = stats_report_from_json(raw);
  ASSERT_EQ(report.size(), 4u);
  const auto route = tqv_core::session::connection_route(report);
  EXPECT_EQ(route["local"], (json{{"type", "relay"}, {"protocol", "udp"}, {"relay_protocol", "tcp"}}));
  // No id member: the key stands in.
  EXPECT_EQ(route["remote"], json());
  EXPECT_EQ(route["relay"], true);
  EXPECT_EQ(route["dtls_cipher"], "X");
  EXPECT_EQ(route["srtp_cipher"], "");
  EXPECT_FALSE(tqv_core::session::receiver_report(report));
}

TEST(StatsReport, RemoteInboundRtpGivesTheReceiverReport) {
  using tqv_core::session::receiver_report;
  const json measured = {
      {"rtp-remote-inbound-stream-stats_1", {{"type", "remote-inbound-rtp"}, {"fraction-lost", 0.25},
                                              {"round-trip-time", 0.0125}, {"packets-lost", 40}}},
      {"transport_1", {{"type", "transport"}}},
  };
  const auto r = receiver_report(stats_report_from_json(measured));
  ASSERT_TRUE(r);
  EXPECT_DOUBLE_EQ(r->loss, 0.25);
  ASSERT_TRUE(r->rtt_ms);
  EXPECT_DOUBLE_EQ(*r->rtt_ms, 12.5);
  // Before the first delay measurement: the loss counts, the rtt does not.
  const json unmeasured = {{"r", {{"type", "remote-inbound-rtp"}, {"fraction-lost", 0.0}, {"round-trip-time", 0.0}}}};
  const auto u = receiver_report(stats_report_from_json(unmeasured));
  ASSERT_TRUE(u);
  EXPECT_FALSE(u->rtt_ms);
  const json bare = {{"r", {{"type", "remote-inbound-rtp"}}}};
  EXPECT_EQ(receiver_report(stats_report_from_json(bare))->loss, 0);
}

TEST(StatsReport, RemoteInboundRtpCarriesTheReportsRunningTotals) {
  // As webrtcbin gives them: the lost count at the top, the extended highest
  // sequence number among gstreamer's source stats.
  const json entry = {{"r", {{"type", "remote-inbound-rtp"}, {"fraction-lost", 0.0}, {"packets-lost", 6020},
                             {"gst-rtpsource-stats", {{"rb-exthighestseq", 12089}, {"rb-packetslost", 6020}}}}}};
  const auto report = stats_report_from_json(entry);
  ASSERT_EQ(report.size(), 1u);
  const auto& r = std::get<tqv_core::session::RemoteInboundRtpStats>(report[0]);
  EXPECT_EQ(r.packets_lost, 6020);
  EXPECT_EQ(r.highest_seq, 12089u);
  const auto none = stats_report_from_json(json{{"r", {{"type", "remote-inbound-rtp"}}}});
  EXPECT_FALSE(std::get<tqv_core::session::RemoteInboundRtpStats>(none[0]).highest_seq);
}

}  // namespace

namespace {

TEST(AnswerSdp, KeepsOfferFormatAndNamesTrack) {
  const std::string offer = "v=0\r\nm=video 9 UDP/TLS/RTP/SAVPF 96 116\r\na=mid:0\r\na=rtpmap:116 H264/90000\r\n"
                            "a=fmtp:116 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=4d001f\r\n";
  EXPECT_EQ(fmtp_of(offer, 116).value(), "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=4d001f");
  EXPECT_FALSE(fmtp_of(offer, 96).has_value());

  const std::string answer =
      "v=0\r\ns=-\r\nm=video 9 UDP/TLS/RTP/SAVPF 116 117\r\na=mid:0\r\na=rtpmap:116 H264/90000\r\n"
      "a=fmtp:116 packetization-mode=1;level-asymmetry-allowed=1\r\na=rtpmap:117 rtx/90000\r\na=fmtp:117 apt=116\r\n"
      "a=ssrc:5 msid:tqv webrtctransceiver0\r\na=ssrc:5 cname:x\r\na=sendonly\r\n"
      "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\na=mid:1\r\na=sctp-port:5000\r\n";
  const std::string expected =
      "v=0\r\ns=-\r\nm=video 9 UDP/TLS/RTP/SAVPF 116 117\r\na=mid:0\r\na=msid:tqv screen\r\na=rtpmap:116 H264/90000\r\n"
      "a=fmtp:116 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=4d001f\r\na=rtpmap:117 rtx/90000\r\n"
      "a=fmtp:117 apt=116\r\na=ssrc:5 msid:tqv screen\r\na=ssrc:5 cname:x\r\na=sendonly\r\n"
      "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\na=mid:1\r\na=sctp-port:5000\r\n";
  EXPECT_EQ(adjust_answer(answer, 116, *fmtp_of(offer, 116), "tqv", "screen"), expected);

  // A missing fmtp line is added after the rtpmap line; LF input comes out CRLF.
  const std::string bare = "v=0\nm=video 9 UDP/TLS/RTP/SAVPF 102\na=mid:v\na=rtpmap:102 H264/90000\na=msid:x y\n";
  EXPECT_EQ(adjust_answer(bare, 102, "packetization-mode=1", "tqv", "screen"),
            "v=0\r\nm=video 9 UDP/TLS/RTP/SAVPF 102\r\na=mid:v\r\na=rtpmap:102 H264/90000\r\n"
            "a=fmtp:102 packetization-mode=1\r\na=msid:tqv screen\r\n");
}

}  // namespace
