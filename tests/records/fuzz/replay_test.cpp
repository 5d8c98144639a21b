// Replays the fuzzer's seed corpus, every prefix of each seed and a few
// hostile texts through the fuzz entry, so that every test run checks what
// the fuzzer checks.
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "records_fuzz.hpp"

namespace tqv_core::records::fuzz {
namespace {

std::string check(const std::string& s) {
  return check_one(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
}

std::vector<std::string> seeds() {
  std::vector<std::string> out;
  // The directory's order is unspecified, so nothing may depend on which seed comes first. Binary
  // mode keeps the bytes as they are.
  for (const auto& e : std::filesystem::directory_iterator(TQV_RECORDS_CORPUS_DIR)) {
    std::ifstream in(e.path(), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    out.push_back(ss.str());
  }
  return out;
}

TEST(RecordsFuzzReplay, SeedsAndTheirPrefixesAndFlips) {
  const auto all = seeds();
  // Without this floor an empty corpus directory would let the loops below run zero times and
  // pass.
  ASSERT_GE(all.size(), 20u);
  for (const auto& seed : all) {
    EXPECT_EQ(check(seed), "") << seed;
    // Starts with the empty text and stops one byte short of the seed, which was checked whole
    // just above.
    for (std::size_t n = 0; n < seed.size(); ++n) EXPECT_EQ(check(seed.substr(0, n)), "") << seed.substr(0, n);
    for (std::size_t i = 0; i < seed.size(); ++i) {
      // Ten replacements at each position, so a seed of 100 bytes costs 1000 checks; large seeds
      // slow the test accordingly.
      for (char c : {'\0', '"', '\\', '[', '{', '}', ',', '\xff', '9', '-'}) {
        std::string m = seed;
        m[i] = c;
        EXPECT_EQ(check(m), "") << m;
      }
    }
  }
}

TEST(RecordsFuzzReplay, HostileTexts) {
  // A reader that recursed once per bracket without a limit could run out of stack on this.
  const std::string million_open(1000000, '[');
  // The explicit length 13 keeps the zero byte after the 12 characters of the object. 1e309 is
  // above the largest double, and -1e-400 is too small for any but zero.
  const std::vector<std::string> texts = {
      million_open,
      "{\"t\":\"ping\",\"x\":" + million_open,
      "{\"input\":true,\"x\":" + million_open,
      std::string(1000000, '{'),
      std::string(100000, '[') + std::string(100000, ']'),
      "{\"t\":\"clip\",\"text\":\"" + std::string(1 << 20, 'a') + "\"}",
      "[" + std::string(200000, '1').insert(1, ",") + "]",
      std::string("\xef\xbb\xbf{\"t\":\"ping\"}"),
      std::string("{\"t\":\"ping\"}\0", 13),
      "{\"t\":\"clip\",\"text\":\"\xed\xa0\x80\"}",
      "1e309",
      "-1e-400",
      "[" + std::string(400, '9') + "]",
  };
  for (const auto& t : texts) EXPECT_EQ(check(t), "") << t.substr(0, 60);
}

}  // namespace
}  // namespace tqv_core::records::fuzz
