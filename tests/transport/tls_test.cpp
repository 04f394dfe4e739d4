#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <gtest/gtest.h>

#include "transport/tls.h"

namespace quenlaris::transport::tls {
namespace {

TEST(TlsTest, EphemeralCertificateIsSelfSignedP256ForOurName) {
  auto a = ephemeral_certificate();
  auto b = ephemeral_certificate();
  ASSERT_TRUE(a.has_value()) << a.error().message();
  ASSERT_TRUE(b.has_value());
  ASSERT_EQ(a->chain.size(), 1u);
  EXPECT_NE(a->chain[0], b->chain[0]);
  EXPECT_NE(a->private_key_pkcs8, b->private_key_pkcs8);

  gnutls_x509_crt_t crt;
  ASSERT_EQ(gnutls_x509_crt_init(&crt), 0);
  gnutls_datum_t der{a->chain[0].data(), static_cast<unsigned>(a->chain[0].size())};
  ASSERT_EQ(gnutls_x509_crt_import(crt, &der, GNUTLS_X509_FMT_DER), 0);
  char san[256];
  size_t san_len = sizeof san;
  unsigned critical = 0;
  EXPECT_EQ(gnutls_x509_crt_get_subject_alt_name(crt, 0, san, &san_len, &critical), GNUTLS_SAN_DNSNAME);
  EXPECT_EQ(std::string(san, san_len), "quenlaris.local");
  unsigned bits = 0;
  EXPECT_EQ(gnutls_x509_crt_get_pk_algorithm(crt, &bits), GNUTLS_PK_ECDSA);
  EXPECT_EQ(gnutls_x509_crt_get_signature_algorithm(crt), GNUTLS_SIGN_ECDSA_SHA256);
  // Self-signed: it verifies against itself.
  unsigned status = 0;
  EXPECT_EQ(gnutls_x509_crt_verify(crt, &crt, 1, 0, &status), 0);
  EXPECT_EQ(status, 0u);

  // The key is PKCS#8 DER of that certificate's key pair.
  gnutls_x509_privkey_t key;
  ASSERT_EQ(gnutls_x509_privkey_init(&key), 0);
  gnutls_datum_t kder{a->private_key_pkcs8.data(), static_cast<unsigned>(a->private_key_pkcs8.size())};
  ASSERT_EQ(gnutls_x509_privkey_import_pkcs8(key, &kder, GNUTLS_X509_FMT_DER, nullptr, GNUTLS_PKCS_PLAIN), 0);
  gnutls_ecc_curve_t curve;
  ASSERT_EQ(gnutls_x509_privkey_export_ecc_raw(key, &curve, nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(curve, GNUTLS_ECC_CURVE_SECP256R1);
  gnutls_x509_privkey_deinit(key);
  gnutls_x509_crt_deinit(crt);
}

TEST(TlsTest, VerifierDebugFormNamesItsProvider) {
  auto v = NoiseAuthenticatedVerifier::create();
  EXPECT_TRUE(v->debug_string().starts_with("NoiseAuthenticatedVerifier { provider: gnutls "));
}

}  // namespace
}  // namespace quenlaris::transport::tls
