/*
 * Tests the proof that ties an identity key to the DTLS fingerprints of an SDP. Fingerprints are
 * first brought to one normal list, that list goes into a message with label, session and role,
 * and the key signs the message. Verification picks the key from the pinned and presented ones,
 * compares the fingerprints with the SDP and checks the signature, returning the key text or a
 * named failure. The table tests fix both the accepted spellings and the order in which failures
 * win.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "crypto_labels.hpp"
#include "encoding/base64.hpp"
#include "identity/binding.hpp"

namespace {

using namespace tqv_crypto::identity;
using tqv_crypto::encoding::base64_decode;
using tqv_crypto::encoding::base64_encode;

// The algorithm becomes lower case and the digits upper case before duplicates are removed, so two
// spellings of one fingerprint collapse. Sorting makes the list independent of line order: sha-1
// comes before sha-256 whichever the SDP names first.
TEST(Binding, FingerprintListIsNormalisedSortedAndDeduplicated) {
  struct Case {
    const char* sdp;
    const char* list;
  } cases[] = {
      {"a=fingerprint:SHA-256 ab:cd\r\n", "sha-256 AB:CD"},
      {"a=fingerprint:SHA-256 ab:cd\na=fingerprint:sha-256 AB:CD\n", "sha-256 AB:CD"},
      {"v=0\r\na=fingerprint:sha-256 BB:01\r\n  a=fingerprint:sha-1 aa:02  \r\n", "sha-1 AA:02,sha-256 BB:01"},
      {"a=fingerprint:sha-256\n", ""},              // no space: dropped
      {"a=fingerprint:sha-256\tAB:CD\n", ""},       // a tab is no separator
      {"a=fingerprint:  sha-256   ab:cd  \n", "sha-256 AB:CD"},
      {"A=fingerprint:sha-256 AB\na=fingerprinx:sha-256 CD\n", ""},  // case-sensitive prefix
      {"a=fingerprint:sha-256 AB", "sha-256 AB"},  // last line without line end
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_fingerprints(c.sdp), c.list) << c.sdp;
  EXPECT_EQ(fp_to_sdp_lines("sha-1 AA , sha-256 BB"), "a=fingerprint:sha-1 AA\na=fingerprint:sha-256 BB\n");
  EXPECT_EQ(dtls_binding_message("s1", "host", "sha-256 AB"),
            std::string(tqv_crypto::labels::kBinding) + "|s1|host|sha-256 AB");
  // The label is the first field of a message split by '|', so a bar inside it would blur where
  // the session field begins.
  EXPECT_EQ(tqv_crypto::labels::kBinding.find('|'), std::string_view::npos);
}

// nlohmann::json keeps object keys sorted, hence fp, sig, v in the dump. The 86 characters are a
// 64-byte signature in base64 without padding.
TEST(Binding, SignedProofHasTheWireForm) {
  auto key = generate_identity_key();
  auto sig = sign_dtls_binding(key, "sess", "viewer", "a=fingerprint:sha-256 ab:cd\r\n");
  EXPECT_EQ(sig.dump().substr(0, 24), R"({"fp":"sha-256 AB:CD","s)");
  EXPECT_EQ(sig["v"], 1);
  EXPECT_EQ(sig["sig"].get<std::string>().size(), 86u);
}

// Normalises to "sha-1 01:02,sha-256 AB:CD", the reverse of the order written here.
const std::string kSdp = "v=0\r\na=fingerprint:sha-256 AB:CD\r\na=fingerprint:sha-1 01:02\r\n";

TEST(Binding, VerifyOutcomes) {
  auto key = generate_identity_key();
  auto other = generate_identity_key();
  const std::string pk = key.public_key_text();
  const std::string opk = other.public_key_text();
  auto good = sign_dtls_binding(key, "s", "host", kSdp);
  auto by_other = sign_dtls_binding(other, "s", "host", kSdp);

  // Takes the proof by value, so each altered case starts from an untouched good one.
  auto with = [&](nlohmann::json proof, const char* member, nlohmann::json value) {
    proof[member] = value;
    return proof;
  };
  std::string sig = good["sig"];
  auto raw_sig = *base64_decode(sig);
  // The same signature bytes with 86 + 2 = 88 characters: correct padding in itself, yet the
  // decoder accepts none.
  std::string padded_sig = base64_encode(raw_sig) + "==";
  auto reordered = with(good, "fp", " SHA-1 01:02 ,sha-256 ab:cd");
  // A proof of the same fingerprints in another spelling still needs a
  // signature over its own text.
  auto reordered_signed = with(reordered, "sig", base64_encode(key.sign(dtls_binding_message("s", "host", " SHA-1 01:02 ,sha-256 ab:cd"))));

  using O = std::optional<std::string>;
  // Where several failures could apply, the rows fix the winner: a changed key comes before the
  // proof is judged, and a lacking key before a lacking proof. Malformed keys and signatures share
  // BadSignature with real mismatches. The fp text may be spelt or ordered differently from the
  // SDP, but the signature must cover it exactly as sent. The v member does not affect the
  // outcome.
  struct Case {
    const char* name;
    O pinned, presented;
    std::string role, sdp;
    std::optional<nlohmann::json> proof;
    std::string expect;  // key text or failure name
  } cases[] = {
      {"presented only", O{}, pk, "host", kSdp, good, pk},
      {"pinned only", pk, O{}, "host", kSdp, good, pk},
      {"pinned equals presented", pk, pk, "host", kSdp, good, pk},
      {"key changed beats a valid proof", pk, opk, "host", kSdp, by_other, "KeyChanged"},
      {"no key, no proof", O{}, O{}, "host", kSdp, std::nullopt, "NoKey"},
      {"no proof", pk, O{}, "host", kSdp, std::nullopt, "Missing"},
      {"proof not an object", pk, O{}, "host", kSdp, nlohmann::json::array(), "Missing"},
      {"no fingerprint in sdp", pk, O{}, "host", "a=fingerprint:sha-256\r\n", good, "NoFingerprint"},
      {"other role", pk, O{}, "viewer", kSdp, good, "BadSignature"},
      {"other sdp", pk, O{}, "host", "a=fingerprint:sha-256 AB:CE\r\n", good, "BadSignature"},
      {"signed by another key", pk, O{}, "host", kSdp, by_other, "BadSignature"},
      {"fp reordered, sig over old text", pk, O{}, "host", kSdp, reordered, "BadSignature"},
      {"fp reordered and signed as sent", pk, O{}, "host", kSdp, reordered_signed, pk},
      {"v 2", pk, O{}, "host", kSdp, with(good, "v", 2), pk},
      {"no v", pk, O{}, "host", kSdp, [&] { auto p = good; p.erase("v"); return p; }(), pk},
      {"fp not a string", pk, O{}, "host", kSdp, with(good, "fp", 5), "BadSignature"},
      {"sig missing", pk, O{}, "host", kSdp, [&] { auto p = good; p.erase("sig"); return p; }(), "BadSignature"},
      {"sig padded", pk, O{}, "host", kSdp, with(good, "sig", padded_sig), "BadSignature"},
      {"sig with +", pk, O{}, "host", kSdp, with(good, "sig", "+" + sig.substr(1)), "BadSignature"},
      {"sig with /", pk, O{}, "host", kSdp, with(good, "sig", sig.substr(0, 85) + "/"), "BadSignature"},
      {"sig too short", pk, O{}, "host", kSdp, with(good, "sig", sig.substr(0, 84)), "BadSignature"},
      {"key not base64", pk + "=", O{}, "host", kSdp, good, "BadSignature"},
      {"key wrong length", "AAAA", O{}, "host", kSdp, good, "BadSignature"},
      {"key not a point", base64_encode(std::string(31, '\0') + "\x80"), O{}, "host", kSdp, good, "BadSignature"},
  };
  for (const auto& c : cases) {
    // A null pointer stands for an absent proof; it gives the same "Missing" as JSON that is no
    // object.
    const nlohmann::json* proof = c.proof ? &*c.proof : nullptr;
    auto r = verify_dtls_binding(c.pinned, c.presented, "s", c.role, c.sdp, proof);
    // Key text and failure names share one string, so a case that succeeds with the wrong key
    // fails too.
    std::string got = r ? *r : std::string(binding_failure_name(r.error()));
    EXPECT_EQ(got, c.expect) << c.name;
  }
}

// The right length is not enough. The array holds 1 followed by 31 zeros, which is y = 1 in
// little-endian order: a point that does lie on the curve but is refused for its small order.
TEST(Binding, VerifyingKeyNeedsAValidPoint) {
  auto pk = generate_identity_key().public_key();
  EXPECT_TRUE(verifying_key_from_bytes(pk).has_value());
  EXPECT_FALSE(verifying_key_from_bytes(std::span(pk).first(31)).has_value());
  std::array<uint8_t, 32> identity{1};  // the neutral element: small order
  EXPECT_FALSE(verifying_key_from_bytes(identity).has_value());
}

}  // namespace
