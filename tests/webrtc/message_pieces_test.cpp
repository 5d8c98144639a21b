// Long texts in pieces: cut anywhere in the bytes and put back whole, each
// piece within the limit, and what the assembler gives up.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "webrtc/message_pieces.hpp"

namespace {

using tqv_core::webrtc::is_piece;
using tqv_core::webrtc::kMaxAssembledMessage;
using tqv_core::webrtc::PieceAssembler;
using tqv_core::webrtc::split_into_pieces;

std::string mixed(std::size_t characters) {
  const std::vector<std::string> letters{"a", "\xC5\xBC", "\xE2\x82\xAC", "\xF0\x9D\x84\x9E", "\"", "\\", "\n"};
  std::string out;
  for (std::size_t k = 0; k < characters; ++k) out += letters[k % letters.size()];
  return out;
}

TEST(MessagePieces, RoundTripsWithinTheLimit) {
  struct Case {
    const char* what;
    std::string text;
    std::size_t limit;
    std::size_t pieces;
  };
  const std::vector<Case> cases{
      {"exactly the limit", std::string(65536, 'a'), 65536, 1},
      {"one byte over", std::string(65537, 'a'), 65536, 2},
      {"70,000 mixed characters", mixed(70000), 65536, 3},
      {"a small limit", mixed(5000), 1000, 14},
  };
  for (const auto& c : cases) {
    const auto pieces = split_into_pieces(c.text, 4, c.limit);
    ASSERT_EQ(pieces.size(), c.pieces) << c.what;
    if (c.pieces == 1) {
      EXPECT_EQ(pieces[0], c.text) << c.what;
      continue;
    }
    PieceAssembler assembler;
    std::optional<std::string> whole;
    for (std::size_t k = 0; k < pieces.size(); ++k) {
      EXPECT_LE(pieces[k].size(), c.limit) << c.what;
      EXPECT_TRUE(is_piece(pieces[k])) << c.what;
      auto got = assembler.take(pieces[k]);
      EXPECT_FALSE(got.dropped) << c.what << ": " << *got.dropped;
      EXPECT_EQ(got.message.has_value(), k + 1 == pieces.size()) << c.what;
      if (got.message) whole = std::move(got.message);
    }
    EXPECT_EQ(whole, c.text) << c.what;
    EXPECT_EQ(assembler.held(), 0u) << c.what;
  }
  // The page writes its pieces in this form too.
  EXPECT_TRUE(is_piece(R"({"t":"piece","id":1,"k":0,"n":2,"d":""})"));
  EXPECT_FALSE(is_piece(R"({"t":"clip","text":"{\"t\":\"piece\","})"));
}

TEST(MessagePieces, WhatCannotGo) {
  EXPECT_TRUE(split_into_pieces(std::string(200, 'a'), 1, 99).empty());
  EXPECT_TRUE(split_into_pieces(std::string(kMaxAssembledMessage + 1, 'a'), 1, 65536).empty());
}

TEST(MessagePieces, GivesUpABrokenMessageAndTakesTheNext) {
  const auto one = split_into_pieces(std::string(150000, '1'), 1, 65536);
  const std::string next = R"({"t":"clip","text":")" + std::string(100000, '2') + "\"}";
  const auto two = split_into_pieces(next, 2, 65536);
  const std::string n = std::to_string(one.size());
  struct Row {
    const char* what;
    std::vector<std::string> before;
    std::string reason;
  };
  const std::vector<Row> rows{
      {"a new message before the last ended", {one[0], one[1]}, "a message left unfinished"},
      {"a piece out of turn", {one[0], one[2]}, "a piece out of turn"},
      {"a piece of another message", {one[0], two[1]}, "a piece out of turn"},
      {"a piece that is not JSON", {one[0], R"({"t":"piece",)"}, "a malformed piece"},
      {"k past n", {one[0], R"({"t":"piece","id":1,"k":4,"n":4,"d":""})"}, "a malformed piece"},
      {"not base64", {one[0], R"({"t":"piece","id":1,"k":1,"n":)" + n + R"(,"d":"@@@@"})"}, "a piece that is not base64"},
  };
  for (const auto& row : rows) {
    PieceAssembler assembler;
    std::vector<std::string> reasons;
    std::vector<std::string> whole;
    auto feed = [&](const std::string& piece) {
      auto got = assembler.take(piece);
      if (got.dropped) reasons.push_back(*got.dropped);
      if (got.message) whole.push_back(std::move(*got.message));
    };
    for (const auto& p : row.before) feed(p);
    for (const auto& p : two) feed(p);
    EXPECT_NE(std::find(reasons.begin(), reasons.end(), row.reason), reasons.end()) << row.what;
    EXPECT_EQ(whole, std::vector<std::string>{next}) << row.what;
  }
}

}  // namespace
