// TLS 1.3 for QUIC over GnuTLS: the throw-away server certificate and the verifier that accepts
// any certificate (the Noise handshake authenticates the peers) while GnuTLS still checks the
// handshake signature against the presented certificate's key.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "transport/error.h"

namespace quenlaris::transport::tls {

inline constexpr const char* kAlpn = "quenlaris/1";
inline constexpr const char* kServerName = "quenlaris.local";

// One self-signed certificate (DER) and its private key (PKCS#8 DER, unencrypted).
struct Certificate {
  std::vector<std::vector<std::uint8_t>> chain;  // exactly one certificate
  std::vector<std::uint8_t> private_key_pkcs8;
  ~Certificate();  // wipes the key
};

// A new ECDSA P-256 key and a certificate for "quenlaris.local" signed with it (SHA-256).
std::expected<Certificate, TransportError> ephemeral_certificate();
// The same for a kept key (PKCS#8 DER, unencrypted; empty: a new key), so a server's key and its
// pin survive restarts.
std::expected<Certificate, TransportError> certificate_for_key(std::span<const std::uint8_t> private_key_pkcs8);

// SHA-256 of a certificate's public key (its DER SubjectPublicKeyInfo): what a client pins. Tls
// when the certificate does not parse.
std::expected<std::array<std::uint8_t, 32>, TransportError> certificate_key_pin(
    std::span<const std::uint8_t> certificate_der);

// Accepts any server certificate; the TLS 1.3 CertificateVerify signature is still checked by
// GnuTLS against the certificate's key, so a peer must hold the key of what it presents.
class NoiseAuthenticatedVerifier {
 public:
  static std::shared_ptr<const NoiseAuthenticatedVerifier> create();
  // The name of the signature provider in use (GnuTLS's default).
  const std::string& provider() const { return provider_; }
  std::string debug_string() const;

  explicit NoiseAuthenticatedVerifier(std::string provider) : provider_(std::move(provider)) {}

 private:
  std::string provider_;
};

// GnuTLS priority string: TLS 1.3 only, the suites QUIC can use, no middlebox compatibility.
extern const char* const kPriority;

}  // namespace quenlaris::transport::tls
