// Identity keys, key text, fingerprint and signatures, and the primitives under them, against
// published vectors and independently computed values.

#include "crypto/identity.h"

#include <gtest/gtest.h>

#include <unordered_set>

#include "crypto/primitives.h"
#include "tests/crypto/test_util.h"

namespace quenlaris::crypto {
namespace {

using identity::Identity;
using identity::KeyTextError;
using identity::PublicKey;
using test::array_of;
using test::bytes_of;
using test::hex;
using test::to_hex;

std::vector<std::uint8_t> blake3_test_input(std::size_t len) {
  std::vector<std::uint8_t> input(len);
  for (std::size_t i = 0; i < len; ++i) input[i] = static_cast<std::uint8_t>(i % 251);
  return input;
}

PublicKey sequence_key() {
  std::array<std::uint8_t, 32> bytes{};
  for (int i = 0; i < 32; ++i) bytes[i] = static_cast<std::uint8_t>(i);
  return PublicKey(bytes);
}

// BLAKE3 official test vectors (BLAKE3-team/BLAKE3, test_vectors/test_vectors.json): the
// first 32 output bytes of the hash and derive_key modes.
TEST(Blake3, MatchesPublishedVectors) {
  constexpr std::string_view kContext = "BLAKE3 2019-12-27 16:29:52 test vectors context";
  struct Case {
    std::size_t len;
    std::string_view hash;
    std::string_view derive_key;
  };
  const Case cases[] = {
      {0, "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262",
       "2cc39783c223154fea8dfb7c1b1660f2ac2dcbd1c1de8277b0b0dd39b7e50d7d"},
      {1, "2d3adedff11b61f14c886e35afa036736dcd87a74d27b5c1510225d0f592e213",
       "b3e2e340a117a499c6cf2398a19ee0d29cca2bb7404c73063382693bf66cb06c"},
      {1023, "10108970eeda3eb932baac1428c7a2163b0e924c9a9e25b35bba72b28f70bd11",
       "74a16c1c3d44368a86e1ca6df64be6a2f64cce8f09220787450722d85725dea5"},
      {1025, "d00278ae47eb27b34faecf67b4fe263f82d5412916c1ffd97c8cb7fb814b8444",
       "effaa245f065fbf82ac186839a249707c3bddf6d3fdda22d1b95a3c970379bcb"},
  };
  for (const auto& c : cases) {
    const auto input = blake3_test_input(c.len);
    EXPECT_EQ(to_hex(primitives::blake3(input)), c.hash) << c.len;
    EXPECT_EQ(to_hex(primitives::blake3_derive_key(kContext, input).span()), c.derive_key) << c.len;
  }
}

// RFC 7748, section 5.2 (first vector) and section 6.1 (Alice and Bob).
TEST(X25519, MatchesRfc7748) {
  std::array<std::uint8_t, 32> out{};
  ASSERT_TRUE(primitives::x25519(
      array_of<32>("a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4"),
      array_of<32>("e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c"), out));
  EXPECT_EQ(to_hex(out), "c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552");

  const auto alice = Identity::from_secret(
      array_of<32>("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a"));
  const auto bob = Identity::from_secret(
      array_of<32>("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb"));
  EXPECT_EQ(to_hex(alice.public_key().bytes()),
            "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  EXPECT_EQ(to_hex(bob.public_key().bytes()),
            "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
  ASSERT_TRUE(primitives::x25519(alice.secret(), bob.public_key().bytes(), out));
  EXPECT_EQ(to_hex(out), "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");
  // The stored secret is kept as given; clamping only touches a working copy.
  EXPECT_EQ(to_hex(alice.secret()),
            "77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
}

TEST(X25519, RefusesAllZeroResultOfLowOrderPoint) {
  std::array<std::uint8_t, 32> out{};
  const std::array<std::uint8_t, 32> zero_point{};
  std::array<std::uint8_t, 32> order_one{};
  order_one[0] = 1;
  const auto secret = array_of<32>("a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4");
  EXPECT_FALSE(primitives::x25519(secret, zero_point, out));
  EXPECT_FALSE(primitives::x25519(secret, order_one, out));
}

// RFC 8032, section 7.1, tests 1 to 3.
TEST(VerifySignature, AcceptsRfc8032VectorsAndRejectsAnyChange) {
  struct Case {
    std::string_view key, message, signature;
  };
  const Case cases[] = {
      {"d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
       "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b"},
      {"3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
       "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
      {"fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
       "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc6594a7c15e9716ed28dc027beceea1ec40a"},
  };
  for (const auto& c : cases) {
    const auto key = hex(c.key);
    const auto message = hex(c.message);
    const auto signature = hex(c.signature);
    EXPECT_TRUE(identity::verify_signature(key, message, signature)) << c.key;

    auto bad_sig = signature;
    bad_sig[10] ^= 0x01;
    EXPECT_FALSE(identity::verify_signature(key, message, bad_sig));
    auto bad_key = key;
    bad_key[3] ^= 0x01;
    EXPECT_FALSE(identity::verify_signature(bad_key, message, signature));
    auto bad_message = message;
    bad_message.push_back(0);
    EXPECT_FALSE(identity::verify_signature(key, bad_message, signature));
    // S not reduced below the group order: add the order to S.
    auto unreduced = signature;
    const auto order = hex("edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010");
    unsigned carry = 0;
    for (int i = 0; i < 32; ++i) {
      const unsigned sum = unreduced[32 + i] + order[i] + carry;
      unreduced[32 + i] = static_cast<std::uint8_t>(sum);
      carry = sum >> 8;
    }
    EXPECT_FALSE(identity::verify_signature(key, message, unreduced));
    // Wrong lengths are malformed input, not a crash.
    EXPECT_FALSE(identity::verify_signature(std::span(key).first(31), message, signature));
    EXPECT_FALSE(identity::verify_signature(key, message, std::span(signature).first(63)));
  }
  // A y coordinate with no point on the curve.
  const auto not_a_point = hex("0200000000000000000000000000000000000000000000000000000000000000");
  EXPECT_FALSE(identity::verify_signature(not_a_point, hex(cases[0].message), hex(cases[0].signature)));
}

// Expected values computed independently (reference BLAKE3 compression and RFC 8032 point
// arithmetic, not this library).
TEST(IdentitySigning, DerivesTheEd25519KeyFromTheSecret) {
  std::array<std::uint8_t, 32> zero{};
  std::array<std::uint8_t, 32> sequence{};
  for (int i = 0; i < 32; ++i) sequence[i] = static_cast<std::uint8_t>(i);
  EXPECT_EQ(to_hex(Identity::from_secret(zero).verifying_key()),
            "27d14eb3d7bdc245193705cb533b0cf6f3054eab89b4ea4a245c92542b65374e");
  EXPECT_EQ(to_hex(Identity::from_secret(sequence).verifying_key()),
            "e5fc944d142c7a98723253f51f5277e186b0def1cc131ac9343c4a9cee9cb956");
}

TEST(IdentitySigning, SignaturesVerifyAndAreDeterministic) {
  auto generated = Identity::generate();
  ASSERT_TRUE(generated);
  const Identity& id = *generated;
  const Identity copy = Identity::from_secret(id.secret());
  const auto message = bytes_of("quenlaris-rendezvous-v1 challenge");
  const auto signature = id.sign(message);

  EXPECT_TRUE(identity::verify_signature(id.verifying_key(), message, signature));
  EXPECT_EQ(copy.public_key(), id.public_key());
  EXPECT_EQ(copy.verifying_key(), id.verifying_key());
  EXPECT_EQ(copy.fingerprint(), id.fingerprint());
  EXPECT_EQ(copy.sign(message), signature);
  // The signing key is not the X25519 key.
  EXPECT_NE(id.verifying_key(), id.public_key().bytes());

  auto flipped = std::vector<std::uint8_t>(message.begin(), message.end());
  flipped[0] ^= 0x80;
  EXPECT_FALSE(identity::verify_signature(id.verifying_key(), flipped, signature));
}

TEST(IdentityGenerate, FailingEntropyGivesTheErrorAndNoIdentity) {
  test::ScriptedEntropy empty;
  const auto result = Identity::generate(empty);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), identity::IdentityError::NoEntropy);
  EXPECT_EQ(identity::to_string(result.error()), "el sistema no pudo aportar entropía");
  EXPECT_EQ(empty.requests(), 1);  // one request, nothing else tried
}

TEST(IdentityGenerate, UsesOneRequestOfThirtyTwoBytesAsTheSecret) {
  const auto secret = array_of<32>("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  test::ScriptedEntropy scripted({secret.begin(), secret.end()});
  const auto id = Identity::generate(scripted);
  ASSERT_TRUE(id);
  EXPECT_EQ(to_hex(id->secret()), to_hex(secret));
  EXPECT_EQ(to_hex(id->public_key().bytes()),
            "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
}

TEST(IdentityWipe, WipeAndMoveLeaveNoSecretBehind) {
  auto id = Identity::from_secret(array_of<32>("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb"));
  Identity moved = std::move(id);
  const std::array<std::uint8_t, 32> zero{};
  EXPECT_EQ(to_hex(id.secret()), to_hex(zero));  // NOLINT(bugprone-use-after-move)
  const PublicKey before = moved.public_key();
  moved.wipe();
  EXPECT_EQ(to_hex(moved.secret()), to_hex(zero));
  EXPECT_EQ(moved.public_key(), before);  // the public key is not wiped
}

TEST(KeyText, EncodesAsUnpaddedUpperCaseBase32) {
  EXPECT_EQ(PublicKey().to_text(), std::string(52, 'A'));
  EXPECT_EQ(sequence_key().to_text(), "AAAQEAYEAUDAOCAJBIFQYDIOB4IBCEQTCQKRMFYYDENBWHA5DYPQ");
  for (int i = 0; i < 50; ++i) {
    auto id = Identity::generate();
    ASSERT_TRUE(id);
    const std::string text = id->public_key().to_text();
    ASSERT_EQ(text.size(), identity::kKeyTextLen);
    EXPECT_TRUE(text.back() == 'A' || text.back() == 'Q') << text;
    EXPECT_EQ(PublicKey::from_text(text), id->public_key());
  }
}

TEST(KeyText, ParsingToleratesBlanksDashesAndCase) {
  const PublicKey key = sequence_key();
  const std::string text = key.to_text();
  std::string lower;
  for (char c : text) lower.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c));
  std::string grouped;
  for (std::size_t i = 0; i < lower.size(); ++i) {
    if (i > 0 && i % 4 == 0) grouped.push_back('-');
    grouped.push_back(lower[i]);
  }
  const std::string accepted[] = {
      text,
      lower,
      grouped,
      " \t" + text.substr(0, 20) + "\r\n" + text.substr(20) + "\n",
      // No-break space, ideographic space and a line separator in UTF-8.
      text.substr(0, 10) + "\u00A0" + text.substr(10, 10) + "\u3000" + text.substr(20) + "\u2028",
      "\u0085\u1680\u2000\u200A\u2029\u202F\u205F\v\f" + text,
  };
  for (const auto& candidate : accepted) {
    EXPECT_EQ(PublicKey::from_text(candidate), key) << candidate;
  }
}

TEST(KeyText, ParsingFollowsFullUnicodeUpperCasing) {
  // Long s and dotless i upper-case to S and I; the ligature st to ST.
  std::string text = PublicKey().to_text();  // all "A"
  text.replace(0, 2, "ST");
  const auto expected = PublicKey::from_text(text);
  ASSERT_TRUE(expected);
  EXPECT_EQ(PublicKey::from_text("\u017FT" + text.substr(2)), expected);
  EXPECT_EQ(PublicKey::from_text("\uFB06" + text.substr(2)), expected);
  text.replace(0, 2, "IA");
  EXPECT_EQ(PublicKey::from_text("\u0131A" + text.substr(2)), PublicKey::from_text(text));
  // A full-width letter is not an alphabet character.
  EXPECT_EQ(PublicKey::from_text("\uFF21" + text.substr(1)), std::unexpected(KeyTextError::NotBase32));
}

TEST(KeyText, ParsingRejectsWhatIsNotAKey) {
  const std::string text = sequence_key().to_text();
  struct Case {
    std::string text;
    KeyTextError error;
  };
  const Case cases[] = {
      {text + "=", KeyTextError::NotBase32},
      {text.substr(0, 51) + "B", KeyTextError::NotBase32},  // unused bits set
      {text.substr(0, 51), KeyTextError::NotBase32},        // 51 characters: impossible length
      {std::string(56, 'A'), KeyTextError::WrongLength},    // 35 bytes
      {std::string(48, 'A'), KeyTextError::WrongLength},    // 30 bytes
      {"", KeyTextError::WrongLength},
      {text.substr(0, 51) + "1", KeyTextError::NotBase32},  // "1" is outside the alphabet
      {text.substr(0, 20) + "_" + text.substr(20), KeyTextError::NotBase32},
      {text.substr(0, 20) + "\xC3" + text.substr(20), KeyTextError::NotBase32},  // bad UTF-8
      {text.substr(0, 20) + "\xC0\x81" + text.substr(20), KeyTextError::NotBase32},  // overlong
      {std::string(100000, '-') + text + std::string(100000, 'A'), KeyTextError::WrongLength},
  };
  for (const auto& c : cases) {
    const auto result = PublicKey::from_text(c.text);
    ASSERT_FALSE(result) << c.text.substr(0, 80);
    EXPECT_EQ(result.error(), c.error) << c.text.substr(0, 80);
  }
}

// Expected fingerprints computed independently (reference BLAKE3, Python's base32).
TEST(Fingerprint, IsTheGroupedBase32OfTheKeysBlake3Hash) {
  EXPECT_EQ(PublicKey().fingerprint().str(), "FLNI-HQMB-TJJX-FWXB-EOH4");
  EXPECT_EQ(sequence_key().fingerprint().to_string(), "4UUO-SV4Y-AN67-IECU-HWPT");

  auto id = Identity::generate();
  ASSERT_TRUE(id);
  const std::string fp = id->fingerprint().str();
  ASSERT_EQ(fp.size(), identity::kFingerprintLen);
  for (std::size_t i = 0; i < fp.size(); ++i) {
    if (i % 5 == 4) {
      EXPECT_EQ(fp[i], '-') << fp;
    } else {
      EXPECT_NE(std::string_view("ABCDEFGHIJKLMNOPQRSTUVWXYZ234567").find(fp[i]), std::string_view::npos) << fp;
    }
  }
  EXPECT_EQ(id->fingerprint(), id->public_key().fingerprint());
}

TEST(PublicKeyValue, HashesAndComparesAllBytes) {
  std::unordered_set<PublicKey> keys;
  std::array<std::uint8_t, 32> bytes{};
  keys.insert(PublicKey(bytes));
  bytes[31] = 1;  // differs only in the last byte
  keys.insert(PublicKey(bytes));
  EXPECT_EQ(keys.size(), 2U);
  EXPECT_TRUE(keys.contains(PublicKey(bytes)));
  EXPECT_NE(PublicKey(bytes), PublicKey());
}

}  // namespace
}  // namespace quenlaris::crypto
