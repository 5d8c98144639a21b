/*
 * Exercises the password exchange at two levels: the bare SPAKE2 message swap, and the host and
 * viewer functions built on it. In the full flow a stored Argon2 hash gives a challenge, the
 * viewer derives its key from the password and that challenge, and the host checks the viewer's
 * confirmation before it returns its own. The host's state is moved into the finishing call, so
 * every case starts a new exchange. The remaining tests damage one part of a good exchange at a
 * time, or two parts where the order of the checks matters.
 */
#include <gtest/gtest.h>

#include <string>

#include "crypto_labels.hpp"
#include "encoding/base64.hpp"
#include "pake/argon2_kdf.hpp"
#include "pake/pake.hpp"
#include "pake/spake2.hpp"

namespace {

using namespace tqv_crypto::pake;
using tqv_crypto::encoding::base64_decode;
using tqv_crypto::encoding::base64_encode;

// Both sides must pass the same pair, since the exchange fails when either one differs. The two
// values are unequal, so mixing up offer and answer could not go unnoticed.
const std::string kFpOffer = "sha-256 AA:01";
const std::string kFpAnswer = "sha-256 BB:02";

// Small costs keep the tests quick; the exchange does not depend on them.
std::string small_hash(std::string_view password, bool with_version = true) {
  // The memory cost counts KiB, and 64 is well above Argon2's floor of 8 per lane, which is 8 for
  // the single lane here.
  Argon2Params p;
  p.m = 64;
  p.t = 1;
  p.p = 1;
  const uint8_t salt[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  auto phc = *argon2_phc(p, password, salt);
  // Cuts out exactly the five characters of the version field, which leaves the costs directly
  // after the algorithm name.
  if (!with_version) phc.erase(phc.find("$v=19"), 5);
  return phc;
}

TEST(Spake2, BothSidesAgreeAndRejectBadMessages) {
  const std::vector<uint8_t> pw = {1, 2, 3};
  Spake2 a(Side::A, pw, "ida", "idb");
  Spake2 b(Side::B, pw, "ida", "idb");
  EXPECT_EQ(a.message()[0], 'A');
  EXPECT_EQ(b.message()[0], 'B');
  // A message is one side letter followed by 32 bytes. Each side finishes with the other's
  // message, and equal passwords and identities must give equal keys.
  auto ka = a.finish(b.message());
  auto kb = b.finish(a.message());
  ASSERT_TRUE(ka && kb);
  EXPECT_EQ(*ka, *kb);

  Spake2 c(Side::A, pw, "ida", "idb");
  // A different password is no error at this level: finish succeeds and the keys just differ. That
  // is why the layer above needs confirmation values.
  Spake2 other(Side::B, std::vector<uint8_t>{9}, "ida", "idb");
  auto kc = c.finish(other.message());
  ASSERT_TRUE(kc);
  EXPECT_NE(*kc, *ka);

  // One object takes three bad messages in a row, so a refused message must not change what finish
  // reports for the next one.
  Spake2 d(Side::A, pw, "ida", "idb");
  auto short_msg = std::vector<uint8_t>(b.message().begin(), b.message().end() - 1);
  EXPECT_EQ(d.finish(short_msg).error(), SpakeError::WrongLength);
  EXPECT_EQ(d.finish(Spake2(Side::A, pw, "ida", "idb").message()).error(), SpakeError::BadSide);
  auto corrupt = b.message();
  // The side letter in byte 0 is kept, so the length and side checks pass and the failure comes
  // from the point itself.
  std::fill(corrupt.begin() + 1, corrupt.end(), 0xff);
  EXPECT_EQ(d.finish(corrupt).error(), SpakeError::CorruptMessage);
}

// The host keeps the same session and fingerprints throughout while the viewer's inputs vary. One
// differing input is enough to make the host refuse.
TEST(Pake, FullExchangeAndItsFailures) {
  const std::string hash = small_hash("correct horse");
  struct Case {
    const char* name;
    std::string password, session, fp_offer, fp_answer;
    bool host_accepts;
  } cases[] = {
      {"matching", "correct horse", "s1", kFpOffer, kFpAnswer, true},
      {"wrong password", "correct horsE", "s1", kFpOffer, kFpAnswer, false},
      {"other offer fingerprints", "correct horse", "s1", "sha-256 AA:03", kFpAnswer, false},
      {"other answer fingerprints", "correct horse", "s1", kFpOffer, "sha-256 BB:03", false},
      {"other session", "correct horse", "s2", kFpOffer, kFpAnswer, false},
  };
  for (const auto& c : cases) {
    auto host = pake_host_start(hash, "s1", kFpOffer, kFpAnswer);
    ASSERT_TRUE(host) << c.name;
    auto viewer = pake_viewer_respond(c.password, host->challenge, c.session, c.fp_offer, c.fp_answer);
    // The viewer answers even with a wrong password, because it cannot tell yet. The mismatch
    // comes out when the host checks the confirmation.
    ASSERT_TRUE(viewer) << c.name << ": " << viewer.error();
    // The JSON type writes keys in sorted order, so "confirm" comes before "msg" and "t". The
    // prefix compared is 12 characters long.
    EXPECT_EQ(viewer->answer.dump().substr(0, 12), R"({"confirm":")") << c.name;
    EXPECT_EQ(viewer->answer["t"], "pake");
    // 33 bytes, the side letter and the point, make 44 base64 symbols with no padding needed. The
    // 32-byte confirmation makes 43 once its padding is left off.
    EXPECT_EQ(viewer->answer["msg"].get<std::string>().size(), 44u);
    auto confirm = pake_host_finish(std::move(host->state), viewer->answer["msg"].get<std::string>(),
                                    viewer->answer["confirm"].get<std::string>());
    EXPECT_EQ(confirm.has_value(), c.host_accepts) << c.name;
    if (confirm) {
      EXPECT_EQ(confirm->size(), 43u);
      EXPECT_TRUE(pake_check_confirm(viewer->key, "host", c.session, *confirm));
      // The role is part of what is authenticated, so the host's confirmation does not pass as the
      // viewer's.
      EXPECT_FALSE(pake_check_confirm(viewer->key, "viewer", c.session, *confirm));
    }
  }
}

TEST(Pake, HostFinishRejectsMalformedAnswers) {
  const std::string hash = small_hash("pw");
  // Builds a good exchange, lets the caller damage the answer's two strings in place, and tells
  // whether the host still accepts.
  auto run = [&](auto mutate) {
    auto host = pake_host_start(hash, "s", kFpOffer, kFpAnswer);
    auto viewer = pake_viewer_respond("pw", host->challenge, "s", kFpOffer, kFpAnswer);
    std::string msg = viewer->answer["msg"], confirm = viewer->answer["confirm"];
    mutate(msg, confirm);
    return pake_host_finish(std::move(host->state), msg, confirm).has_value();
  };
  // The untouched answer has to pass, otherwise the refusals below would prove nothing.
  EXPECT_TRUE(run([](std::string&, std::string&) {}));
  // One "=" is the correct padding for 43 symbols, yet it is refused: just the unpadded form
  // counts.
  EXPECT_FALSE(run([](std::string&, std::string& c) { c += "="; }));
  EXPECT_FALSE(run([](std::string&, std::string& c) {
    auto raw = *base64_decode(c);
    // 31 bytes that match the true value are still refused, so a shortened confirmation is not
    // compared as a prefix.
    raw.pop_back();
    c = base64_encode(raw);
  }));
  EXPECT_FALSE(run([](std::string& m, std::string&) { m += "="; }));
  // 43 symbols hold at most 32 whole bytes, one short of the 33 a message needs.
  EXPECT_FALSE(run([](std::string& m, std::string&) { m = m.substr(0, 43); }));
  EXPECT_FALSE(run([](std::string&, std::string& c) { c = ""; }));
}

TEST(Pake, ChallengeCarriesTheStoredHashsParameters) {
  // The version field is removed from this hash, and the challenge must still say 19. An explicit
  // v=16 further down is kept as 16.
  auto host = pake_host_start(small_hash("pw", false), "s", kFpOffer, kFpAnswer);
  ASSERT_TRUE(host);
  const auto& ch = host->challenge;
  EXPECT_EQ(ch.dump().substr(0, 20), R"({"alg":"argon2id","i)");
  EXPECT_EQ(ch["t"], "pake");
  EXPECT_EQ(ch["ver"], 19);
  EXPECT_EQ(ch["m"], 64);
  EXPECT_EQ(ch["i"], 1);
  EXPECT_EQ(ch["p"], 1);
  EXPECT_EQ(ch["len"], 32);
  EXPECT_EQ(*base64_decode(ch["salt"].get<std::string>()),
            (std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}));
  EXPECT_EQ(ch["msg"].get<std::string>().size(), 44u);

  // Missing costs take the defaults of the stored hashes.
  auto defaults = pake_host_start("$argon2id$v=16$AQIDBAUGBwgJCgsMDQ4PEA$" + base64_encode(std::string(32, 'x')), "s", "", "");
  ASSERT_TRUE(defaults);
  EXPECT_EQ(defaults->challenge["m"], 19456);
  EXPECT_EQ(defaults->challenge["i"], 2);
  EXPECT_EQ(defaults->challenge["p"], 1);
  EXPECT_EQ(defaults->challenge["ver"], 16);

  const std::string out = "$" + base64_encode(std::string(32, 'x'), tqv_crypto::encoding::Alphabet::Standard);
  // The entries fail for no hash format, empty text, no output, no salt, an unknown version, too
  // little memory, zero passes, too many lanes and an unknown parameter. With p=9, Argon2 would
  // need 8 * 9 = 72 KiB, more than the 64 given.
  const std::vector<std::string> bad_hashes = {"plain text", "", "$argon2id$v=19$m=64,t=1,p=1$AQIDBAUGBwgJCgsMDQ4PEA",
                          "$argon2id$v=19$m=64,t=1,p=1" + out, "$argon2id$v=18$m=64,t=1,p=1$AQIDBAUGBwgJCgsMDQ4PEA" + out,
                          "$argon2id$v=19$m=4,t=1,p=1$AQIDBAUGBwgJCgsMDQ4PEA" + out,
                          "$argon2id$v=19$m=64,t=0,p=1$AQIDBAUGBwgJCgsMDQ4PEA" + out,
                          "$argon2id$v=19$m=64,t=1,p=9$AQIDBAUGBwgJCgsMDQ4PEA" + out,
                          "$argon2id$v=19$m=64,t=1,x=1$AQIDBAUGBwgJCgsMDQ4PEA" + out};
  for (const auto& bad : bad_hashes) {
    EXPECT_FALSE(pake_host_start(bad, "s", "", "").has_value()) << bad;
  }
}

TEST(Pake, ViewerRespondChecksInOrder) {
  auto host = pake_host_start(small_hash("pw"), "s", kFpOffer, kFpAnswer);
  ASSERT_TRUE(host);
  const nlohmann::json base = host->challenge;
  using J = nlohmann::json;
  // Copies the good challenge and applies the changes to the copy, so cases do not affect one
  // another. A discarded value means that the key is removed, which differs from setting it to
  // null.
  auto with = [&](std::initializer_list<std::pair<const char*, J>> changes) {
    J ch = base;
    for (const auto& [k, v] : changes) {
      if (v.is_discarded()) ch.erase(k);
      else ch[k] = v;
    }
    return ch;
  };
  const J gone(J::value_t::discarded);
  // Both strings encode 33 bytes, so they pass the length check and reach the side check and the
  // point check.
  const std::string a_side = base64_encode(std::string("A") + std::string(32, '\x01'));
  const std::string bad_point = base64_encode(std::string("B") + std::string(32, '\xff'));

  // Cases with two faults fix which one is reported: with m and i both gone the error names m. The
  // limits are tested on both edges where a passing case is listed, such as m 262144 against
  // 262145. Those passing cases also carry version 18, which stops them at the version check
  // before a costly hash is computed. With p 2 the memory must be at least 16, so m 8 fails.
  struct Case {
    const char* name;
    J challenge;
    std::string error;
  } cases[] = {
      {"not an object", J::array({1}), "unsupported algorithm"},
      {"alg capitalised", with({{"alg", "Argon2id"}}), "unsupported algorithm"},
      {"alg missing", with({{"alg", gone}, {"m", gone}}), "unsupported algorithm"},
      {"m as string", with({{"m", "64"}}), "pake: brak m"},
      {"m as fraction", with({{"m", 64.0}}), "pake: brak m"},
      {"m negative", with({{"m", -1}}), "pake: brak m"},
      {"m above 32 bits", with({{"m", 4294967296ull}}), "pake: brak m"},
      {"m missing before i", with({{"m", gone}, {"i", gone}}), "pake: brak m"},
      {"i missing", with({{"i", gone}}), "pake: brak i"},
      {"p missing", with({{"p", gone}}), "pake: brak p"},
      {"len missing", with({{"len", gone}, {"ver", 18}}), "pake: brak len"},
      {"m over limit", with({{"m", 262145}}), "pake: parametry poza limitem"},
      {"m at limit passes", with({{"m", 262144}, {"ver", 18}}), "invalid version"},
      {"len 15", with({{"len", 15}}), "pake: parametry poza limitem"},
      {"len 65", with({{"len", 65}}), "pake: parametry poza limitem"},
      {"len 16 passes", with({{"len", 16}, {"ver", 18}}), "invalid version"},
      {"len 64 passes", with({{"len", 64}, {"ver", 18}}), "invalid version"},
      {"i 17 before ver", with({{"i", 17}, {"ver", 18}}), "pake: parametry poza limitem"},
      {"p 9", with({{"p", 9}}), "pake: parametry poza limitem"},
      {"ver 18", with({{"ver", 18}}), "invalid version"},
      {"ver missing", with({{"ver", gone}}), "pake: brak ver"},
      {"ver as string", with({{"ver", "19"}}), "pake: brak ver"},
      {"salt padded", with({{"salt", "AQIDBAUGBwg="}, {"p", 0}}), "Invalid padding"},
      {"salt before msg", with({{"salt", "A"}, {"msg", "B"}}), "Invalid input length: 1"},
      {"msg bad symbol", with({{"msg", "QQ+B"}}), "Invalid symbol 43, offset 2."},
      {"m 7", with({{"m", 7}, {"p", 0}}), "memory cost is too small"},
      {"p 0", with({{"p", 0}, {"i", 0}}), "not enough threads"},
      {"m 8 with p 2", with({{"m", 8}, {"p", 2}}), "memory cost is too small"},
      {"i 0", with({{"i", 0}}), "time cost is too small"},
      {"salt missing", with({{"salt", gone}}), "salt is too short"},
      {"salt 7 bytes", with({{"salt", base64_encode(std::string(7, 's'))}}), "salt is too short"},
      {"salt not a string", with({{"salt", 5}}), "salt is too short"},
      {"msg missing", with({{"msg", gone}}), "pake: WrongLength"},
      {"msg from side A", with({{"msg", a_side}}), "pake: BadSide"},
      {"msg not a point", with({{"msg", bad_point}}), "pake: CorruptMessage"},
  };
  for (const auto& c : cases) {
    auto r = pake_viewer_respond("pw", c.challenge, "s", kFpOffer, kFpAnswer);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error(), c.error) << c.name;
  }
  // The viewer follows the algorithm and version named in the challenge. Success is all that is
  // checked, since the host's hash was made with argon2id.
  for (const char* alg : {"argon2i", "argon2d"}) {
    auto r = pake_viewer_respond("pw", with({{"alg", alg}, {"ver", 16}}), "s", kFpOffer, kFpAnswer);
    EXPECT_TRUE(r.has_value()) << alg << ": " << (r ? "" : r.error());
  }
}

TEST(Pake, ConfirmationChecks) {
  SharedKey k{};
  k[0] = 7;
  auto mac = pake_confirm_mac(k, "host", "s");
  EXPECT_EQ(mac.size(), 43u);
  EXPECT_TRUE(pake_check_confirm(k, "host", "s", mac));
  EXPECT_FALSE(pake_check_confirm(k, "host", "s", mac + "="));
  EXPECT_FALSE(pake_check_confirm(k, "host", "t", mac));
  auto raw = *base64_decode(mac);
  raw.pop_back();
  EXPECT_FALSE(pake_check_confirm(k, "host", "s", base64_encode(raw)));
  SharedKey k2 = k;
  // Flipping one bit in the last of the 32 bytes must change the result, so the key's tail counts
  // too.
  k2[31] ^= 1;
  EXPECT_FALSE(pake_check_confirm(k2, "host", "s", mac));

  // The viewer's identity is tied to the offer and the host's to the answer. Swapping them on one
  // side would give the two sides different keys.
  auto [a, b] = pake_identities("fpo", "fpa");
  EXPECT_EQ(a, std::string(tqv_crypto::labels::kPakeViewer) + "|fpo");
  EXPECT_EQ(b, std::string(tqv_crypto::labels::kPakeHost) + "|fpa");
}

}  // namespace
