#include "transport/tls.h"

#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <sodium.h>

#include <cstring>
#include <ctime>
#include <fmt/format.h>

namespace quenlaris::transport::tls {

// TLS 1.3 only; the AEADs QUIC can use; no middlebox compatibility mode (QUIC forbids it).
const char* const kPriority =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:+CHACHA20-POLY1305:"
    "+AES-128-CCM:%DISABLE_TLS13_COMPAT_MODE";

Certificate::~Certificate() {
  if (!private_key_pkcs8.empty()) sodium_memzero(private_key_pkcs8.data(), private_key_pkcs8.size());
}

namespace {
std::unexpected<TransportError> fail(const char* step, int rv) {
  return std::unexpected(TransportError::tls(fmt::format("{}: {}", step, gnutls_strerror(rv))));
}
}  // namespace

std::expected<Certificate, TransportError> ephemeral_certificate() { return certificate_for_key({}); }

std::expected<Certificate, TransportError> certificate_for_key(std::span<const std::uint8_t> private_key_pkcs8) {
  gnutls_x509_privkey_t key = nullptr;
  gnutls_x509_crt_t crt = nullptr;
  struct Cleanup {
    gnutls_x509_privkey_t& k;
    gnutls_x509_crt_t& c;
    ~Cleanup() {
      if (c) gnutls_x509_crt_deinit(c);
      if (k) gnutls_x509_privkey_deinit(k);
    }
  } cleanup{key, crt};

  int rv = gnutls_x509_privkey_init(&key);
  if (rv < 0) return fail("clave", rv);
  if (private_key_pkcs8.empty()) {
    rv = gnutls_x509_privkey_generate(key, GNUTLS_PK_ECDSA, GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1), 0);
    if (rv < 0) return fail("generar la clave ECDSA P-256", rv);
  } else {
    gnutls_datum_t given{const_cast<unsigned char*>(private_key_pkcs8.data()),
                         static_cast<unsigned>(private_key_pkcs8.size())};
    rv = gnutls_x509_privkey_import_pkcs8(key, &given, GNUTLS_X509_FMT_DER, nullptr, GNUTLS_PKCS_PLAIN);
    if (rv < 0) return fail("leer la clave PKCS#8", rv);
  }

  rv = gnutls_x509_crt_init(&crt);
  if (rv < 0) return fail("certificado", rv);
  const char* name = kServerName;
  unsigned char serial[16];
  randombytes_buf(serial, sizeof serial);
  serial[0] &= 0x7f;  // a positive integer
  std::time_t now = std::time(nullptr);
  if ((rv = gnutls_x509_crt_set_version(crt, 3)) < 0 ||
      (rv = gnutls_x509_crt_set_serial(crt, serial, sizeof serial)) < 0 ||
      (rv = gnutls_x509_crt_set_activation_time(crt, now - 3600)) < 0 ||
      (rv = gnutls_x509_crt_set_expiration_time(crt, now + 365L * 24 * 3600)) < 0 ||
      (rv = gnutls_x509_crt_set_dn_by_oid(crt, GNUTLS_OID_X520_COMMON_NAME, 0, name, std::strlen(name))) < 0 ||
      (rv = gnutls_x509_crt_set_subject_alt_name(crt, GNUTLS_SAN_DNSNAME, name, std::strlen(name),
                                                 GNUTLS_FSAN_SET)) < 0 ||
      (rv = gnutls_x509_crt_set_key(crt, key)) < 0)
    return fail("rellenar el certificado", rv);
  rv = gnutls_x509_crt_sign2(crt, crt, key, GNUTLS_DIG_SHA256, 0);
  if (rv < 0) return fail("autofirmar el certificado", rv);

  Certificate out;
  gnutls_datum_t der{};
  rv = gnutls_x509_crt_export2(crt, GNUTLS_X509_FMT_DER, &der);
  if (rv < 0) return fail("exportar el certificado", rv);
  out.chain.emplace_back(der.data, der.data + der.size);
  gnutls_free(der.data);

  gnutls_datum_t kder{};
  rv = gnutls_x509_privkey_export2_pkcs8(key, GNUTLS_X509_FMT_DER, nullptr, GNUTLS_PKCS_PLAIN, &kder);
  if (rv < 0) return fail("exportar la clave PKCS#8", rv);
  out.private_key_pkcs8.assign(kder.data, kder.data + kder.size);
  sodium_memzero(kder.data, kder.size);
  gnutls_free(kder.data);
  return out;
}

std::shared_ptr<const NoiseAuthenticatedVerifier> NoiseAuthenticatedVerifier::create() {
  return std::make_shared<const NoiseAuthenticatedVerifier>(std::string("gnutls ") + gnutls_check_version(nullptr));
}

std::string NoiseAuthenticatedVerifier::debug_string() const {
  return fmt::format("NoiseAuthenticatedVerifier {{ provider: {} }}", provider_);
}

std::expected<std::array<std::uint8_t, 32>, TransportError> certificate_key_pin(
    std::span<const std::uint8_t> certificate_der) {
  gnutls_x509_crt_t crt = nullptr;
  int rv = gnutls_x509_crt_init(&crt);
  if (rv < 0) return fail("certificado", rv);
  gnutls_datum_t der{const_cast<unsigned char*>(certificate_der.data()), static_cast<unsigned>(certificate_der.size())};
  std::array<std::uint8_t, 32> pin{};
  std::size_t len = pin.size();
  rv = gnutls_x509_crt_import(crt, &der, GNUTLS_X509_FMT_DER);
  if (rv >= 0) rv = gnutls_x509_crt_get_key_id(crt, GNUTLS_KEYID_USE_SHA256, pin.data(), &len);
  gnutls_x509_crt_deinit(crt);
  if (rv < 0) return fail("certificado", rv);
  if (len != pin.size()) return std::unexpected(TransportError::tls("huella de clave de tamaño inesperado"));
  return pin;
}

}  // namespace quenlaris::transport::tls
