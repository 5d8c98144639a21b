/*
 * Checks how a signal's JSON is read into an offer or a candidate, or refused. Each test reads a
 * full message, then one with optional parts left out, then a row of malformed ones. The readers
 * are called directly, without a session, so a refusal shows only as an empty result.
 */
#include <gtest/gtest.h>

#include "session/task/signal_data.hpp"

using nlohmann::json;
using namespace tqv_core::session;

TEST(SignalData, OfferIsReadOnlyFromAnOfferDescription) {
  const json sig = {{"fp", "sha-256 AB"}, {"sig", "x"}, {"v", 1}};
  auto offer = read_offer({{"sdp", {{"type", "offer"}, {"sdp", "v=0"}}}, {"dtls_sig", sig}});
  ASSERT_TRUE(offer);
  EXPECT_EQ(offer->sdp, "v=0");
  // The signature comes out as the JSON that went in; reading does not judge it, so even "x"
  // passes.
  EXPECT_EQ(offer->dtls_sig, sig);

  auto unsigned_offer = read_offer({{"sdp", {{"type", "offer"}, {"sdp", "v=0"}}}});
  ASSERT_TRUE(unsigned_offer);
  EXPECT_FALSE(unsigned_offer->dtls_sig);

  // The last two have a root that is not an object: they must give an empty result, not throw.
  for (const json& bad : {json{{"sdp", {{"type", "answer"}, {"sdp", "v=0"}}}}, json{{"sdp", "v=0"}},
                          json{{"sdp", {{"type", "offer"}}}}, json{{"sdp", {{"type", "offer"}, {"sdp", 5}}}},
                          json{{"candidate", {{"candidate", "candidate:1"}}}}, json::array(), json("offer")}) {
    EXPECT_FALSE(read_offer(bad)) << bad.dump();
  }
}

TEST(SignalData, CandidatesAndWhatIsDropped) {
  auto c = read_candidate({{"candidate", {{"candidate", "candidate:1 1 udp 1 1.2.3.4 5 typ host"},
                                          {"sdpMid", "0"},
                                          {"sdpMLineIndex", 1},
                                          {"usernameFragment", "u"}}}});
  ASSERT_TRUE(c);
  EXPECT_EQ(c->candidate, "candidate:1 1 udp 1 1.2.3.4 5 typ host");
  EXPECT_EQ(c->sdp_mid, "0");
  EXPECT_EQ(c->mline_index, 1u);

  // A null sdpMid counts as absent, and a missing line index reads as 0.
  auto bare = read_candidate({{"candidate", {{"candidate", "candidate:2"}, {"sdpMid", nullptr}}}});
  ASSERT_TRUE(bare);
  EXPECT_FALSE(bare->sdp_mid);
  EXPECT_EQ(bare->mline_index, 0u);

  // A wrong type in an optional field refuses the whole candidate, where null or absence would
  // not.
  for (const json& bad : {json{{"candidate", {{"candidate", ""}}}},  // end of candidates
                          json{{"candidate", "candidate:1"}}, json{{"candidate", {{"sdpMid", "0"}}}},
                          json{{"candidate", {{"candidate", "candidate:1"}, {"sdpMLineIndex", -1}}}},
                          json{{"candidate", {{"candidate", "candidate:1"}, {"sdpMid", 3}}}},
                          json{{"candidate", {{"candidate", "candidate:1"}, {"url", 3}}}}, json::object()}) {
    EXPECT_FALSE(read_candidate(bad)) << bad.dump();
  }
}
