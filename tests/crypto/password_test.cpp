// Password verifiers and temporary passwords, with scripted entropy for the exact cases.

#include "crypto/password.h"

#include <gtest/gtest.h>

#include "tests/crypto/test_util.h"

namespace quenlaris::crypto {
namespace {

using password::PasswordError;
using password::PasswordVerifier;
using test::hex;
using test::to_hex;

std::vector<std::uint8_t> salt_of(std::string_view text) { return {text.begin(), text.end()}; }

// Expected hashes from the reference Argon2 command-line tool:
//   echo -n PASSWORD | argon2 SALT -id -t 2 -k 19456 -p 1 -l 32 -r
TEST(PasswordVerifier, MatchesReferenceArgon2id) {
  struct Case {
    std::string_view password, salt, hash;
  };
  const Case cases[] = {
      {"correct horse battery", "quenlaris-salt!!",
       "ca66bf40f7fcd09c2d1d41dbdb9bc5e93ac2758d1a3cb78262677482a137ac73"},
      {"contraseña", "0123456789abcdef",
       "02070ee61bdfc185f82e2ea482e67807d54a889421edbde5cbdc7247e511fee1"},
  };
  for (const auto& c : cases) {
    test::ScriptedEntropy salt(salt_of(c.salt));
    const auto verifier = PasswordVerifier::create(c.password, salt);
    ASSERT_TRUE(verifier) << c.password;
    EXPECT_EQ(to_hex(verifier->hash()), c.hash) << c.password;
    EXPECT_EQ(to_hex(verifier->to_bytes()), to_hex(salt_of(c.salt)) + std::string(c.hash));
    EXPECT_EQ(salt.requests(), 1);  // the salt in one request
  }
}

TEST(PasswordVerifier, LengthLimitsCountBytes) {
  const std::string two_byte = "\u00F1";  // "ñ", two bytes in UTF-8
  struct Case {
    std::string password;
    std::optional<PasswordError> error;
  };
  const Case cases[] = {
      {std::string(7, 'x'), PasswordError::TooShort},
      {std::string(8, 'x'), std::nullopt},
      {std::string(256, 'x'), std::nullopt},
      {std::string(257, 'x'), PasswordError::TooLong},
      {two_byte + two_byte + two_byte + two_byte, std::nullopt},  // 4 characters, 8 bytes
      {two_byte + two_byte + two_byte, PasswordError::TooShort},   // 6 bytes
      {"", PasswordError::TooShort},
  };
  for (const auto& c : cases) {
    test::ScriptedEntropy salt(std::vector<std::uint8_t>(16, 7));
    const auto verifier = PasswordVerifier::create(c.password, salt);
    if (c.error) {
      ASSERT_FALSE(verifier) << c.password.size();
      EXPECT_EQ(verifier.error(), *c.error);
      EXPECT_EQ(salt.requests(), 0);  // nothing else is done
    } else {
      ASSERT_TRUE(verifier) << c.password.size();
      EXPECT_TRUE(verifier->verify(c.password));
    }
  }
}

TEST(PasswordVerifier, VerifiesOnlyTheExactPassword) {
  const auto verifier = PasswordVerifier::create("Secreto de prueba");
  ASSERT_TRUE(verifier);
  EXPECT_TRUE(verifier->verify("Secreto de prueba"));
  for (const std::string& wrong : std::vector<std::string>{"secreto de prueba", "Secreto de prueba ", "Secreto de prueb",
                                  std::string(300, 'S'), std::string("Secreto")}) {
    EXPECT_FALSE(verifier->verify(wrong)) << wrong;
  }
}

TEST(PasswordVerifier, SaltsDifferAndStoredFormRoundTrips) {
  const auto a = PasswordVerifier::create("misma contraseña");
  const auto b = PasswordVerifier::create("misma contraseña");
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->salt(), b->salt());
  EXPECT_NE(a->hash(), b->hash());
  EXPECT_TRUE(a->verify("misma contraseña"));
  EXPECT_TRUE(b->verify("misma contraseña"));

  const auto stored = a->to_bytes();
  const auto read_back = PasswordVerifier::from_bytes(stored);
  ASSERT_TRUE(read_back);
  EXPECT_EQ(*read_back, *a);
  EXPECT_TRUE(read_back->verify("misma contraseña"));

  const std::string text = a->to_hex();
  EXPECT_EQ(text.size(), 96U);
  EXPECT_EQ(text, to_hex(stored));
  EXPECT_EQ(PasswordVerifier::from_hex(text), *a);
}

TEST(PasswordVerifier, StoredFormsOfTheWrongShapeAreCorrupt) {
  EXPECT_EQ(PasswordVerifier::from_bytes(std::vector<std::uint8_t>(47)).error(),
            PasswordError::CorruptVerifier);
  EXPECT_EQ(PasswordVerifier::from_bytes(std::vector<std::uint8_t>(49)).error(),
            PasswordError::CorruptVerifier);
  EXPECT_EQ(PasswordVerifier::from_bytes({}).error(), PasswordError::CorruptVerifier);
  // Any 48 bytes make a verifier; it simply matches nothing.
  const auto any = PasswordVerifier::from_bytes(std::vector<std::uint8_t>(48, 0xAB));
  ASSERT_TRUE(any);
  EXPECT_FALSE(any->verify("cualquier cosa"));

  const std::string good(96, 'a');
  for (const std::string& bad : std::vector<std::string>{good.substr(1), good + "a", good.substr(0, 95) + "g",
                                good.substr(0, 94) + " a"}) {
    EXPECT_EQ(PasswordVerifier::from_hex(bad).error(), PasswordError::CorruptVerifier) << bad;
  }
}

TEST(PasswordVerifier, FailingEntropyIsNoEntropy) {
  test::ScriptedEntropy empty;
  EXPECT_EQ(PasswordVerifier::create("ocho car", empty).error(), PasswordError::NoEntropy);
}

TEST(PasswordError, DisplayTexts) {
  EXPECT_EQ(password::to_string(PasswordError::TooShort), "la contraseña debe tener al menos 8 caracteres");
  EXPECT_EQ(password::to_string(PasswordError::TooLong), "la contraseña no puede pasar de 256 caracteres");
  EXPECT_EQ(password::to_string(PasswordError::Derivation), "no se pudo derivar el verificador");
  EXPECT_EQ(password::to_string(PasswordError::NoEntropy), "no hay entropía disponible en el sistema");
  EXPECT_EQ(password::to_string(PasswordError::CorruptVerifier), "el verificador guardado está corrupto");
}

TEST(TemporaryPassword, RejectsHighBytesAndRefillsInBatchesOfTen) {
  struct Case {
    std::vector<std::uint8_t> bytes;
    std::optional<std::string> expected;
    int requests;
  };
  std::vector<std::uint8_t> skip_two = {247, 248, 255, 0, 1, 2, 3, 4, 5, 6};
  std::vector<std::uint8_t> refill = skip_two;
  for (std::uint8_t b : {30, 31, 62, 200, 249, 249, 249, 249, 249, 249}) refill.push_back(b);
  const Case cases[] = {
      // 247 is index 30 ("9"), 248 and 255 are skipped, 0 is "A"; two more come from a refill.
      {refill, "9ABCDEFG9A", 2},
      {{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, "ABCDEFGHJK", 1},
      {{31, 62, 93, 124, 155, 186, 217, 1, 32, 63}, "AAAAAAABBB", 1},
      // The refill fails: what was collected is discarded.
      {skip_two, std::nullopt, 2},
      {{}, std::nullopt, 1},
  };
  for (const auto& c : cases) {
    test::ScriptedEntropy scripted(c.bytes);
    const auto result = password::generate_temporary(scripted);
    if (c.expected) {
      ASSERT_TRUE(result);
      EXPECT_EQ(*result, *c.expected);
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), PasswordError::NoEntropy);
    }
    EXPECT_EQ(scripted.requests(), c.requests);
  }
}

TEST(TemporaryPassword, SystemPasswordsUseOnlyTheAlphabet) {
  for (int i = 0; i < 200; ++i) {
    const auto result = password::generate_temporary();
    ASSERT_TRUE(result);
    ASSERT_EQ(result->size(), password::kTemporaryLen);
    for (char c : *result) {
      EXPECT_NE(password::kTemporaryAlphabet.find(c), std::string_view::npos) << *result;
      EXPECT_EQ(std::string_view("ILO01").find(c), std::string_view::npos) << *result;
    }
  }
}

}  // namespace
}  // namespace quenlaris::crypto
