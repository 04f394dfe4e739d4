#pragma once
// Noise_XX_25519_ChaChaPoly_BLAKE2s between the two machines' identity keys, and the session
// keys derived from the finished handshake.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/entropy.h"
#include "crypto/identity.h"
#include "crypto/seal.h"
#include "crypto/secret.h"

namespace quenlaris::crypto::handshake {

inline constexpr std::string_view kProtocolName = "Noise_XX_25519_ChaChaPoly_BLAKE2s";
inline constexpr std::string_view kPrologue = "quenlaris/1";
inline constexpr std::size_t kMaxHandshakeMessage = 4096;
inline constexpr std::size_t kMaxTransportMessage = 65535;
inline constexpr std::size_t kTagLen = 16;
inline constexpr std::size_t kMaxPlaintext = kMaxTransportMessage - kTagLen;  // 65,519

struct HandshakeError {
  // Transport: a control message after the handshake could not be sealed or opened (tampered,
  // out of order, too long, counter exhausted); kept apart from Noise so that a bad message on an
  // established link does not read as a failed handshake.
  enum class Kind { Noise, NotFinished, MessageTooLarge, NoStaticKey, PeerKeyMismatch, Transport };
  Kind kind;
  std::string text;         // Noise, Transport: the explanation
  std::size_t length = 0;   // MessageTooLarge: the received length

  static HandshakeError noise(std::string text) { return {Kind::Noise, std::move(text), 0}; }
  static HandshakeError not_finished() { return {Kind::NotFinished, {}, 0}; }
  static HandshakeError too_large(std::size_t length) {
    return {Kind::MessageTooLarge, {}, length};
  }
  static HandshakeError no_static_key() { return {Kind::NoStaticKey, {}, 0}; }
  static HandshakeError peer_key_mismatch() { return {Kind::PeerKeyMismatch, {}, 0}; }
  static HandshakeError transport(std::string text) { return {Kind::Transport, std::move(text), 0}; }
  friend bool operator==(const HandshakeError&, const HandshakeError&) = default;
};
// "fallo en el handshake Noise: {}", "el handshake aún no ha terminado", ...,
// "mensaje cifrado inválido tras el handshake: {}".
std::string to_string(const HandshakeError& error);

// One direction of the Noise transport: a key and its 64-bit message counter.
class CipherState {
public:
  CipherState(CipherState&&) noexcept = default;
  CipherState& operator=(CipherState&&) noexcept = default;
  CipherState(const CipherState&) = delete;  // a copy would reuse nonces
  CipherState& operator=(const CipherState&) = delete;
  CipherState() = default;
  explicit CipherState(const secret::Key& key, std::uint64_t counter = 0)
      : key_(key), counter_(counter) {}
  std::uint64_t counter() const noexcept { return counter_; }

  // Nonce 0^4 | counter (LE). The counter advances only on success; 2^64 - 1 is reserved.
  std::expected<std::vector<std::uint8_t>, HandshakeError> encrypt(
      std::span<const std::uint8_t> ad, std::span<const std::uint8_t> plaintext);
  std::expected<std::vector<std::uint8_t>, HandshakeError> decrypt(
      std::span<const std::uint8_t> ad, std::span<const std::uint8_t> ciphertext);

private:
  secret::Key key_;
  std::uint64_t counter_ = 0;
};

// The control stream's transport state: one cipher state per direction, empty associated
// data, messages of at most 65,535 bytes.
class ControlCrypto {
public:
  ControlCrypto(ControlCrypto&&) noexcept = default;
  ControlCrypto& operator=(ControlCrypto&&) noexcept = default;
  ControlCrypto(const ControlCrypto&) = delete;  // a copy would reuse nonces or accept replays
  ControlCrypto& operator=(const ControlCrypto&) = delete;
  ControlCrypto(CipherState send, CipherState receive)
      : send_(std::move(send)), receive_(std::move(receive)) {}
  // Plaintexts of 65,520 bytes or more are refused. Errors are HandshakeError::Transport.
  std::expected<std::vector<std::uint8_t>, HandshakeError> encrypt(
      std::span<const std::uint8_t> plaintext);
  // Inputs over 65,535 or under 16 bytes are refused; a failure leaves the counter as it was.
  std::expected<std::vector<std::uint8_t>, HandshakeError> decrypt(
      std::span<const std::uint8_t> ciphertext);

private:
  CipherState send_;
  CipherState receive_;
};

struct SessionKeys {
  ControlCrypto control;
  identity::PublicKey peer;  // the peer's static key as the handshake proved it
  seal::MediaSender media_sender;
  seal::MediaReceiver media_receiver;
  seal::FileKeys file_keys;
};

// One XX exchange. The initiator writes, reads, writes; the responder reads, writes, reads;
// then into_session. Any error ends the handshake: every later call fails.
class Handshake {
public:
  // The ephemeral key is drawn from `entropy` when the handshake is built; a failing source
  // is a HandshakeError::Noise. `prologue` differs from kPrologue only in tests.
  static std::expected<Handshake, HandshakeError> initiator(
      std::span<const std::uint8_t, 32> secret,
      entropy::EntropySource& entropy = entropy::system(),
      std::span<const std::uint8_t> prologue = prologue_bytes());
  static std::expected<Handshake, HandshakeError> responder(
      std::span<const std::uint8_t, 32> secret,
      entropy::EntropySource& entropy = entropy::system(),
      std::span<const std::uint8_t> prologue = prologue_bytes());
  // An initiator that only accepts a responder whose static key is `expected`. The key is
  // checked as soon as the second message is read, so a wrong responder never receives this
  // side's static key: read_message then fails with PeerKeyMismatch.
  static std::expected<Handshake, HandshakeError> initiator_expecting(
      std::span<const std::uint8_t, 32> secret, const identity::PublicKey& expected,
      entropy::EntropySource& entropy = entropy::system(),
      std::span<const std::uint8_t> prologue = prologue_bytes());

  Handshake(Handshake&&) noexcept;
  Handshake& operator=(Handshake&&) noexcept;
  ~Handshake();

  // The next message carrying `payload` (at most 4096 bytes), or Noise (also when it is not
  // this side's turn).
  std::expected<std::vector<std::uint8_t>, HandshakeError> write_message(
      std::span<const std::uint8_t> payload = {});
  // The payload of the peer's next message: MessageTooLarge (checked first) or Noise.
  std::expected<std::vector<std::uint8_t>, HandshakeError> read_message(
      std::span<const std::uint8_t> message);
  // NotFinished, NoStaticKey, PeerKeyMismatch or the session keys. Consumes the handshake.
  std::expected<SessionKeys, HandshakeError> into_session() &&;

  bool is_initiator() const noexcept;
  bool is_finished() const noexcept;
  // The handshake hash so far (the final one once finished).
  std::array<std::uint8_t, 32> handshake_hash() const noexcept;
  // The remote static key once a message has carried it.
  std::optional<identity::PublicKey> remote_static() const noexcept;

  static std::span<const std::uint8_t> prologue_bytes() noexcept {
    return {reinterpret_cast<const std::uint8_t*>(kPrologue.data()), kPrologue.size()};
  }

  struct State;

private:
  explicit Handshake(std::unique_ptr<State> state) noexcept;
  static std::expected<Handshake, HandshakeError> create(
      bool initiator, std::span<const std::uint8_t, 32> secret, entropy::EntropySource& entropy,
      std::span<const std::uint8_t> prologue, std::optional<identity::PublicKey> expected);
  std::unique_ptr<State> state_;
};

}  // namespace quenlaris::crypto::handshake
