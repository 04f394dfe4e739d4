#include "crypto/handshake.h"

#include <cstring>

#include "crypto/primitives.h"

namespace quenlaris::crypto::handshake {

namespace {

constexpr std::size_t kDhLen = 32;
constexpr std::uint64_t kNonceLimit = std::numeric_limits<std::uint64_t>::max();

constexpr std::string_view kMediaInitiatorToResponder = "quenlaris v1 media initiator->responder";
constexpr std::string_view kMediaResponderToInitiator = "quenlaris v1 media responder->initiator";
constexpr std::string_view kFilesInitiatorToResponder = "quenlaris v1 files initiator->responder";
constexpr std::string_view kFilesResponderToInitiator = "quenlaris v1 files responder->initiator";

std::span<const std::uint8_t> as_bytes(std::string_view text) noexcept {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

std::unexpected<HandshakeError> noise(std::string text) {
  return std::unexpected(HandshakeError::noise(std::move(text)));
}

std::unexpected<HandshakeError> transport_error(std::string text) {
  return std::unexpected(HandshakeError::transport(std::move(text)));
}

// The cipher states report in the handshake's words; once the handshake is over their failures
// are the transport's.
std::expected<std::vector<std::uint8_t>, HandshakeError> as_transport(
    std::expected<std::vector<std::uint8_t>, HandshakeError> r) {
  if (!r && r.error().kind == HandshakeError::Kind::Noise) return transport_error(std::move(r.error().text));
  return r;
}

}  // namespace

std::string to_string(const HandshakeError& error) {
  switch (error.kind) {
    case HandshakeError::Kind::Noise: return "fallo en el handshake Noise: " + error.text;
    case HandshakeError::Kind::NotFinished: return "el handshake aún no ha terminado";
    case HandshakeError::Kind::MessageTooLarge:
      return "mensaje de handshake de " + std::to_string(error.length) + " bytes, el máximo es " +
             std::to_string(kMaxHandshakeMessage);
    case HandshakeError::Kind::NoStaticKey: return "el otro extremo no presentó clave estática";
    case HandshakeError::Kind::PeerKeyMismatch: return "la clave del otro extremo no es la esperada";
    case HandshakeError::Kind::Transport: return "mensaje cifrado inválido tras el handshake: " + error.text;
  }
  return "fallo en el handshake";
}

// ---------------------------------------------------------------------------------------------
// Cipher states

std::expected<std::vector<std::uint8_t>, HandshakeError> CipherState::encrypt(
    std::span<const std::uint8_t> ad, std::span<const std::uint8_t> plaintext) {
  if (counter_ == kNonceLimit) return noise("contador de nonce agotado");
  std::vector<std::uint8_t> out(plaintext.size() + kTagLen);
  if (!primitives::aead_seal(key_.span(), counter_, ad, plaintext, out.data())) {
    return noise("no se pudo cifrar el mensaje");
  }
  ++counter_;
  return out;
}

std::expected<std::vector<std::uint8_t>, HandshakeError> CipherState::decrypt(
    std::span<const std::uint8_t> ad, std::span<const std::uint8_t> ciphertext) {
  if (counter_ == kNonceLimit) return noise("contador de nonce agotado");
  if (ciphertext.size() < kTagLen) return noise("mensaje cifrado demasiado corto");
  std::vector<std::uint8_t> out(ciphertext.size() - kTagLen);
  if (!primitives::aead_open(key_.span(), counter_, ad, ciphertext, out.data())) {
    return noise("el mensaje no se pudo autenticar");
  }
  ++counter_;
  return out;
}

std::expected<std::vector<std::uint8_t>, HandshakeError> ControlCrypto::encrypt(
    std::span<const std::uint8_t> plaintext) {
  if (plaintext.size() > kMaxPlaintext) {
    return transport_error("mensaje de " + std::to_string(plaintext.size()) +
                           " bytes, demasiado largo para un mensaje de transporte");
  }
  return as_transport(send_.encrypt({}, plaintext));
}

std::expected<std::vector<std::uint8_t>, HandshakeError> ControlCrypto::decrypt(
    std::span<const std::uint8_t> ciphertext) {
  if (ciphertext.size() > kMaxTransportMessage) {
    return transport_error("mensaje de transporte de " + std::to_string(ciphertext.size()) +
                           " bytes, el máximo es " + std::to_string(kMaxTransportMessage));
  }
  return as_transport(receive_.decrypt({}, ciphertext));
}

// ---------------------------------------------------------------------------------------------
// Handshake state

struct Handshake::State {
  bool initiator = false;
  std::optional<identity::PublicKey> expected;

  secret::Key s;
  std::array<std::uint8_t, kDhLen> s_pub{};
  secret::Key e;
  std::array<std::uint8_t, kDhLen> e_pub{};
  std::optional<std::array<std::uint8_t, kDhLen>> re;
  std::optional<std::array<std::uint8_t, kDhLen>> rs;

  // Symmetric state.
  secret::Key ck;
  std::array<std::uint8_t, 32> h{};
  std::optional<CipherState> cipher;  // absent until the first MixKey

  int messages = 0;  // handshake messages done, 0 to 3
  bool failed = false;

  bool my_turn() const noexcept { return (messages % 2 == 0) == initiator; }

  bool mix_hash(std::span<const std::uint8_t> data) noexcept {
    const std::span<const std::uint8_t> parts[] = {h, data};
    return primitives::blake2s(parts, h);
  }

  bool mix_key(std::span<const std::uint8_t> input) noexcept {
    secret::Key next_ck;
    secret::Key k;
    if (!primitives::hkdf2(ck.span(), input, next_ck.span(), k.span())) return false;
    ck = std::move(next_ck);
    cipher.emplace(k);
    return true;
  }

  // A DH result of all zeros (a low-order point from the peer) is refused, never used as key.
  std::expected<void, HandshakeError> mix_dh(const secret::Key& local,
                                             const std::array<std::uint8_t, kDhLen>& remote) {
    secret::Key shared;
    if (!primitives::x25519(local.span(), remote, shared.span())) {
      return noise("el intercambio Diffie-Hellman dio un resultado nulo (clave de orden bajo)");
    }
    if (!mix_key(shared.span())) return noise("no se pudo derivar la clave (HKDF)");
    return {};
  }

  std::expected<void, HandshakeError> encrypt_and_hash(std::span<const std::uint8_t> plaintext,
                                                       std::vector<std::uint8_t>& out) {
    const std::size_t start = out.size();
    if (cipher) {
      auto ciphertext = cipher->encrypt(h, plaintext);
      if (!ciphertext) return std::unexpected(ciphertext.error());
      out.insert(out.end(), ciphertext->begin(), ciphertext->end());
    } else {
      out.insert(out.end(), plaintext.begin(), plaintext.end());
    }
    if (!mix_hash(std::span(out).subspan(start))) return noise("BLAKE2s no está disponible");
    return {};
  }

  std::expected<std::vector<std::uint8_t>, HandshakeError> decrypt_and_hash(
      std::span<const std::uint8_t> ciphertext) {
    std::vector<std::uint8_t> plaintext(ciphertext.begin(), ciphertext.end());
    if (cipher) {
      auto opened = cipher->decrypt(h, ciphertext);
      if (!opened) return opened;
      plaintext = std::move(*opened);
    }
    if (!mix_hash(ciphertext)) return noise("BLAKE2s no está disponible");
    return plaintext;
  }

  // Size of a message carrying `payload` at this point of the pattern.
  std::size_t message_len(std::size_t payload) const noexcept {
    switch (messages) {
      case 0: return kDhLen + payload;                                // e
      case 1: return kDhLen + (kDhLen + kTagLen) + payload + kTagLen;  // e, ee, s, es
      default: return (kDhLen + kTagLen) + payload + kTagLen;         // s, se
    }
  }

  std::expected<std::vector<std::uint8_t>, HandshakeError> write(
      std::span<const std::uint8_t> payload) {
    if (payload.size() > kMaxHandshakeMessage || message_len(payload.size()) > kMaxHandshakeMessage) {
      return noise("el mensaje de handshake pasaría de " + std::to_string(kMaxHandshakeMessage) +
                   " bytes");
    }
    std::vector<std::uint8_t> out;
    out.reserve(message_len(payload.size()));
    switch (messages) {
      case 0:  // -> e
        out.insert(out.end(), e_pub.begin(), e_pub.end());
        if (!mix_hash(e_pub)) return noise("BLAKE2s no está disponible");
        break;
      case 1: {  // <- e, ee, s, es
        out.insert(out.end(), e_pub.begin(), e_pub.end());
        if (!mix_hash(e_pub)) return noise("BLAKE2s no está disponible");
        if (auto r = mix_dh(e, *re); !r) return std::unexpected(r.error());
        if (auto r = encrypt_and_hash(s_pub, out); !r) return std::unexpected(r.error());
        if (auto r = mix_dh(s, *re); !r) return std::unexpected(r.error());
        break;
      }
      default: {  // -> s, se
        if (auto r = encrypt_and_hash(s_pub, out); !r) return std::unexpected(r.error());
        if (auto r = mix_dh(s, *re); !r) return std::unexpected(r.error());
        break;
      }
    }
    if (auto r = encrypt_and_hash(payload, out); !r) return std::unexpected(r.error());
    ++messages;
    return out;
  }

  std::expected<std::vector<std::uint8_t>, HandshakeError> read(
      std::span<const std::uint8_t> message) {
    if (message.size() < message_len(0)) return noise("mensaje de handshake truncado");
    std::span<const std::uint8_t> rest = message;
    const auto take = [&rest](std::size_t len) {
      const auto part = rest.first(len);
      rest = rest.subspan(len);
      return part;
    };
    const auto key_of = [](std::span<const std::uint8_t> bytes) {
      std::array<std::uint8_t, kDhLen> key{};
      std::memcpy(key.data(), bytes.data(), kDhLen);
      return key;
    };
    switch (messages) {
      case 0: {  // -> e
        re = key_of(take(kDhLen));
        if (!mix_hash(*re)) return noise("BLAKE2s no está disponible");
        break;
      }
      case 1: {  // <- e, ee, s, es
        re = key_of(take(kDhLen));
        if (!mix_hash(*re)) return noise("BLAKE2s no está disponible");
        if (auto r = mix_dh(e, *re); !r) return std::unexpected(r.error());
        auto static_key = decrypt_and_hash(take(kDhLen + kTagLen));
        if (!static_key) return std::unexpected(static_key.error());
        rs = key_of(*static_key);
        if (auto r = mix_dh(e, *rs); !r) return std::unexpected(r.error());
        break;
      }
      default: {  // -> s, se
        auto static_key = decrypt_and_hash(take(kDhLen + kTagLen));
        if (!static_key) return std::unexpected(static_key.error());
        rs = key_of(*static_key);
        if (auto r = mix_dh(e, *rs); !r) return std::unexpected(r.error());
        break;
      }
    }
    auto payload = decrypt_and_hash(rest);
    if (!payload) return payload;
    // The responder proved its static key with this message: an initiator that expects
    // another key stops here, before its own static key ever leaves.
    if (expected && rs && identity::PublicKey(*rs) != *expected) {
      return std::unexpected(HandshakeError::peer_key_mismatch());
    }
    ++messages;
    return payload;
  }
};

Handshake::Handshake(std::unique_ptr<State> state) noexcept : state_(std::move(state)) {}
Handshake::Handshake(Handshake&&) noexcept = default;
Handshake& Handshake::operator=(Handshake&&) noexcept = default;
Handshake::~Handshake() = default;

namespace {

std::expected<std::unique_ptr<Handshake::State>, HandshakeError> build(
    bool initiator, std::span<const std::uint8_t, 32> secret, entropy::EntropySource& entropy,
    std::span<const std::uint8_t> prologue) {
  auto state = std::make_unique<Handshake::State>();
  state->initiator = initiator;
  state->s = secret::Key(secret);
  state->s_pub = primitives::x25519_base(secret);
  if (!entropy.fill(state->e.span())) return noise("el sistema no pudo aportar entropía");
  state->e_pub = primitives::x25519_base(state->e.span());
  // The protocol name is longer than the hash, so h starts as its hash.
  const std::span<const std::uint8_t> name[] = {as_bytes(kProtocolName)};
  if (!primitives::blake2s(name, state->h)) return noise("BLAKE2s no está disponible");
  std::memcpy(state->ck.data(), state->h.data(), 32);
  if (!state->mix_hash(prologue)) return noise("BLAKE2s no está disponible");
  return state;
}

}  // namespace

std::expected<Handshake, HandshakeError> Handshake::create(
    bool initiator, std::span<const std::uint8_t, 32> secret, entropy::EntropySource& entropy,
    std::span<const std::uint8_t> prologue, std::optional<identity::PublicKey> expected) {
  auto state = build(initiator, secret, entropy, prologue);
  if (!state) return std::unexpected(state.error());
  (*state)->expected = expected;
  return Handshake(std::move(*state));
}

std::expected<Handshake, HandshakeError> Handshake::initiator(
    std::span<const std::uint8_t, 32> secret, entropy::EntropySource& entropy,
    std::span<const std::uint8_t> prologue) {
  return create(true, secret, entropy, prologue, std::nullopt);
}

std::expected<Handshake, HandshakeError> Handshake::responder(
    std::span<const std::uint8_t, 32> secret, entropy::EntropySource& entropy,
    std::span<const std::uint8_t> prologue) {
  return create(false, secret, entropy, prologue, std::nullopt);
}

std::expected<Handshake, HandshakeError> Handshake::initiator_expecting(
    std::span<const std::uint8_t, 32> secret, const identity::PublicKey& expected,
    entropy::EntropySource& entropy, std::span<const std::uint8_t> prologue) {
  return create(true, secret, entropy, prologue, expected);
}

std::expected<std::vector<std::uint8_t>, HandshakeError> Handshake::write_message(
    std::span<const std::uint8_t> payload) {
  if (!state_) return noise("el handshake ya no existe");
  State& st = *state_;
  if (st.failed) return noise("el handshake ya falló");
  if (st.messages >= 3) return noise("el handshake ya ha terminado");
  if (!st.my_turn()) return noise("no es el turno de escribir");
  auto out = st.write(payload);
  if (!out) st.failed = true;
  return out;
}

std::expected<std::vector<std::uint8_t>, HandshakeError> Handshake::read_message(
    std::span<const std::uint8_t> message) {
  if (message.size() > kMaxHandshakeMessage) {
    if (state_) state_->failed = true;
    return std::unexpected(HandshakeError::too_large(message.size()));
  }
  if (!state_) return noise("el handshake ya no existe");
  State& st = *state_;
  if (st.failed) return noise("el handshake ya falló");
  if (st.messages >= 3) return noise("el handshake ya ha terminado");
  if (st.my_turn()) return noise("no es el turno de leer");
  auto payload = st.read(message);
  if (!payload) st.failed = true;
  return payload;
}

bool Handshake::is_initiator() const noexcept { return state_ && state_->initiator; }
bool Handshake::is_finished() const noexcept { return state_ && state_->messages == 3; }

std::array<std::uint8_t, 32> Handshake::handshake_hash() const noexcept {
  return state_ ? state_->h : std::array<std::uint8_t, 32>{};
}

std::optional<identity::PublicKey> Handshake::remote_static() const noexcept {
  if (!state_ || !state_->rs) return std::nullopt;
  return identity::PublicKey(*state_->rs);
}

std::expected<SessionKeys, HandshakeError> Handshake::into_session() && {
  const std::unique_ptr<State> st = std::move(state_);
  if (!st || st->failed || st->messages < 3) return std::unexpected(HandshakeError::not_finished());
  if (!st->rs) return std::unexpected(HandshakeError::no_static_key());
  const identity::PublicKey peer(*st->rs);
  if (st->expected && peer != *st->expected) {
    return std::unexpected(HandshakeError::peer_key_mismatch());
  }

  // Session secret: final chaining key, then handshake hash.
  secret::Bytes<64> session_secret;
  std::memcpy(session_secret.data(), st->ck.data(), 32);
  std::memcpy(session_secret.data() + 32, st->h.data(), 32);
  const auto derive = [&](std::string_view context) {
    return primitives::blake3_derive_key(context, session_secret.span());
  };
  const secret::Key media_i2r = derive(kMediaInitiatorToResponder);
  const secret::Key media_r2i = derive(kMediaResponderToInitiator);
  const secret::Key files_i2r = derive(kFilesInitiatorToResponder);
  const secret::Key files_r2i = derive(kFilesResponderToInitiator);

  // Split: the initiator sends with the first key.
  secret::Key k1;
  secret::Key k2;
  if (!primitives::hkdf2(st->ck.span(), {}, k1.span(), k2.span())) {
    return noise("no se pudo derivar la clave (HKDF)");
  }
  const bool initiator = st->initiator;
  return SessionKeys{
      .control = ControlCrypto(CipherState(initiator ? k1 : k2), CipherState(initiator ? k2 : k1)),
      .peer = peer,
      .media_sender = seal::MediaSender(initiator ? media_i2r : media_r2i),
      .media_receiver = seal::MediaReceiver(initiator ? media_r2i : media_i2r),
      .file_keys = seal::FileKeys{.send = initiator ? files_i2r : files_r2i,
                                  .receive = initiator ? files_r2i : files_i2r},
  };
}

}  // namespace quenlaris::crypto::handshake
