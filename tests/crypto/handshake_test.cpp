// The Noise XX handshake: published vectors, complete exchanges between two identities, the
// failure orders, and the control transport state.

#include "crypto/handshake.h"

#include <gtest/gtest.h>

#include <limits>

#include "tests/crypto/test_util.h"

namespace quenlaris::crypto {
namespace {

using handshake::ControlCrypto;
using handshake::CipherState;
using handshake::Handshake;
using handshake::HandshakeError;
using handshake::SessionKeys;
using identity::Identity;
using test::array_of;
using test::hex;
using test::to_hex;
using Kind = HandshakeError::Kind;

// Noise_XX_25519_ChaChaPoly_BLAKE2s from the cacophony test vectors (as shipped in
// mcginty/snow, tests/vectors/cacophony.txt). Messages 0 to 2 are the handshake; 3 to 5
// are transport messages, alternating from the responder.
constexpr std::string_view kPrologue = "4a6f686e2047616c74";
constexpr std::string_view kInitStatic = "e61ef9919cde45dd5f82166404bd08e38bceb5dfdfded0a34c8df7ed542214d1";
constexpr std::string_view kInitEphemeral = "893e28b9dc6ca8d611ab664754b8ceb7bac5117349a4439a6b0569da977c464a";
constexpr std::string_view kRespStatic = "4a3acbfdb163dec651dfa3194dece676d437029c62a408b4c5ea9114246e4893";
constexpr std::string_view kRespEphemeral = "bbdb4cdbd309f1a1f2e1456967fe288cadd6f712d65dc7b7793d5e63da6b375b";
constexpr std::string_view kHandshakeHash = "6c4c56cf71612f72d05ceb96c0155e6f4ea54a26b504c93de632a2db4a49d200";
struct VectorMessage {
  std::string_view payload, ciphertext;
};
constexpr VectorMessage kMessages[] = {
    {"4c756477696720766f6e204d69736573",
     "ca35def5ae56cec33dc2036731ab14896bc4c75dbb07a61f879f8e3afa4c79444c756477696720766f6e204d69736573"},
    {"4d757272617920526f746862617264",
     "95ebc60d2b1fa672c1f46a8aa265ef51bfe38e7ccb39ec5be34069f1448088437c365eb362a1c991b0557fe8a7fb187d"
     "99346765d93ec63db6c1b01504ebeec55a2298d2dbff80eff034d20595153f63a196a6cead1e11b2bb13e336fa1361"
     "6dd3e8b0a070c882ed3f1a78c7c06c93"},
    {"462e20412e20486179656b",
     "46c3307de83b014258717d97781c1f50936d8b7d50c0722a1739654d10392d415b670c114f79b9a4f80541570f77ce88"
     "802efa4220cff733e7b5668ba38059ec904b4b8eef9448085faf51"},
    {"4361726c204d656e676572", "d5e83adfaac5dc324a68f1862df54549e56d209fba707205f328b2"},
    {"4a65616e2d426170746973746520536179",
     "d102c9029b1f55c788f561ba7737afbccef9c9f1bf2f238167fd40ba9c1c134867"},
    {"457567656e2042f6686d20766f6e2042617765726b",
     "cb1ce80960382c6d5d5e740ffb724d1432f0310b200fb6f8424120f506092744baa415e155"},
};

TEST(NoiseVectors, ReproducesCacophonyXX) {
  const auto prologue = hex(kPrologue);
  test::ScriptedEntropy init_e(hex(kInitEphemeral));
  test::ScriptedEntropy resp_e(hex(kRespEphemeral));
  auto init = Handshake::initiator(array_of<32>(kInitStatic), init_e, prologue);
  auto resp = Handshake::responder(array_of<32>(kRespStatic), resp_e, prologue);
  ASSERT_TRUE(init && resp);

  for (int i = 0; i < 3; ++i) {
    Handshake& writer = i % 2 == 0 ? *init : *resp;
    Handshake& reader = i % 2 == 0 ? *resp : *init;
    const auto message = writer.write_message(hex(kMessages[i].payload));
    ASSERT_TRUE(message) << i << ": " << handshake::to_string(message.error());
    EXPECT_EQ(to_hex(*message), kMessages[i].ciphertext) << i;
    const auto payload = reader.read_message(*message);
    ASSERT_TRUE(payload) << i << ": " << handshake::to_string(payload.error());
    EXPECT_EQ(to_hex(*payload), kMessages[i].payload) << i;
  }
  EXPECT_EQ(to_hex(init->handshake_hash()), kHandshakeHash);
  EXPECT_EQ(to_hex(resp->handshake_hash()), kHandshakeHash);

  auto init_keys = std::move(*init).into_session();
  auto resp_keys = std::move(*resp).into_session();
  ASSERT_TRUE(init_keys && resp_keys);
  for (int i = 3; i < 6; ++i) {
    ControlCrypto& sender = i % 2 == 1 ? resp_keys->control : init_keys->control;
    ControlCrypto& receiver = i % 2 == 1 ? init_keys->control : resp_keys->control;
    const auto ciphertext = sender.encrypt(hex(kMessages[i].payload));
    ASSERT_TRUE(ciphertext);
    EXPECT_EQ(to_hex(*ciphertext), kMessages[i].ciphertext) << i;
    const auto plaintext = receiver.decrypt(*ciphertext);
    ASSERT_TRUE(plaintext);
    EXPECT_EQ(to_hex(*plaintext), kMessages[i].payload) << i;
  }
}

struct Exchange {
  std::vector<std::vector<std::uint8_t>> messages;
  std::expected<SessionKeys, HandshakeError> initiator = std::unexpected(HandshakeError::not_finished());
  std::expected<SessionKeys, HandshakeError> responder = std::unexpected(HandshakeError::not_finished());
};

// Runs the three messages with empty payloads, as the session link does.
Exchange run(Handshake init, Handshake resp) {
  Exchange ex;
  for (int i = 0; i < 3; ++i) {
    Handshake& writer = i % 2 == 0 ? init : resp;
    Handshake& reader = i % 2 == 0 ? resp : init;
    auto message = writer.write_message();
    EXPECT_TRUE(message) << i;
    if (!message) return ex;
    ex.messages.push_back(*message);
    auto payload = reader.read_message(*message);
    EXPECT_TRUE(payload) << i << ": " << handshake::to_string(payload.error());
    if (!payload) return ex;
    EXPECT_TRUE(payload->empty());
  }
  ex.initiator = std::move(init).into_session();
  ex.responder = std::move(resp).into_session();
  return ex;
}

class HandshakeBetweenMachines : public ::testing::Test {
protected:
  Identity viewer = *Identity::generate();
  Identity host = *Identity::generate();
};

TEST_F(HandshakeBetweenMachines, BothSidesAgreeOnPeersAndKeys) {
  Exchange ex = run(*Handshake::initiator(viewer.secret()), *Handshake::responder(host.secret()));
  ASSERT_EQ(ex.messages.size(), 3U);
  EXPECT_EQ(ex.messages[0].size(), 32U);
  EXPECT_EQ(ex.messages[1].size(), 96U);
  EXPECT_EQ(ex.messages[2].size(), 64U);
  ASSERT_TRUE(ex.initiator && ex.responder);
  SessionKeys& v = *ex.initiator;
  SessionKeys& h = *ex.responder;
  EXPECT_EQ(v.peer, host.public_key());
  EXPECT_EQ(h.peer, viewer.public_key());

  // Control in both directions.
  const auto to_host = v.control.encrypt(test::bytes_of("hola"));
  ASSERT_TRUE(to_host);
  EXPECT_EQ(h.control.decrypt(*to_host), std::vector<std::uint8_t>({'h', 'o', 'l', 'a'}));
  const auto to_viewer = h.control.encrypt(test::bytes_of("adiós"));
  ASSERT_TRUE(to_viewer);
  EXPECT_TRUE(v.control.decrypt(*to_viewer));

  // Media: each side's sending key is the other's receiving key; both counters start at 0
  // without reusing a nonce, because each direction has its own key.
  const auto video_to_viewer = h.media_sender.seal(test::bytes_of("frame"));
  const auto video_to_host = v.media_sender.seal(test::bytes_of("frame"));
  ASSERT_TRUE(video_to_viewer && video_to_host);
  EXPECT_NE(*video_to_viewer, *video_to_host);
  EXPECT_TRUE(v.media_receiver.open(*video_to_viewer));
  EXPECT_TRUE(h.media_receiver.open(*video_to_host));
  // A sender cannot open its own packets with its receiving key.
  auto own = v.media_sender.seal(test::bytes_of("frame"));
  EXPECT_FALSE(v.media_receiver.open(*own));

  // Files likewise.
  const seal::Salt salt{1, 2, 3};
  auto file_out = v.file_keys.sender(salt);
  auto file_in = h.file_keys.receiver(salt);
  const auto chunk = file_out.seal(test::bytes_of("chunk"));
  ASSERT_TRUE(chunk);
  EXPECT_TRUE(file_in.open(*chunk));
  auto host_out = h.file_keys.sender(salt);
  auto viewer_in = v.file_keys.receiver(salt);
  EXPECT_TRUE(viewer_in.open(*host_out.seal(test::bytes_of("chunk"))));
}

TEST_F(HandshakeBetweenMachines, TwoHandshakesGiveDifferentKeys) {
  Exchange first = run(*Handshake::initiator(viewer.secret()), *Handshake::responder(host.secret()));
  Exchange second = run(*Handshake::initiator(viewer.secret()), *Handshake::responder(host.secret()));
  ASSERT_TRUE(first.initiator && second.initiator && second.responder);
  const auto a = first.initiator->media_sender.seal(test::bytes_of("same"));
  const auto b = second.initiator->media_sender.seal(test::bytes_of("same"));
  EXPECT_NE(*a, *b);
  EXPECT_FALSE(second.responder->media_receiver.open(*a));
  EXPECT_NE(first.initiator->control.encrypt({}), second.initiator->control.encrypt({}));
}

TEST_F(HandshakeBetweenMachines, ExpectedKeyThatMatchesGivesASession) {
  Exchange ex = run(*Handshake::initiator_expecting(viewer.secret(), host.public_key()),
                    *Handshake::responder(host.secret()));
  ASSERT_TRUE(ex.initiator);
  EXPECT_EQ(ex.initiator->peer, host.public_key());
}

// A wrong responder is refused as soon as its second message is read, so the initiator never
// writes the third message that carries its own static key.
TEST_F(HandshakeBetweenMachines, UnexpectedResponderNeverSeesTheInitiatorsKey) {
  const Identity impostor = *Identity::generate();
  auto init = *Handshake::initiator_expecting(viewer.secret(), host.public_key());
  auto resp = *Handshake::responder(impostor.secret());
  const auto m1 = init.write_message();
  ASSERT_TRUE(m1 && resp.read_message(*m1));
  const auto m2 = resp.write_message();
  ASSERT_TRUE(m2);
  const auto read = init.read_message(*m2);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().kind, Kind::PeerKeyMismatch);
  EXPECT_EQ(handshake::to_string(read.error()), "la clave del otro extremo no es la esperada");
  const auto m3 = init.write_message();
  ASSERT_FALSE(m3);
  EXPECT_EQ(m3.error().kind, Kind::Noise);
  EXPECT_FALSE(std::move(init).into_session());
}

TEST_F(HandshakeBetweenMachines, SessionBeforeTheLastMessageIsNotFinished) {
  auto init = *Handshake::initiator(viewer.secret());
  auto resp = *Handshake::responder(host.secret());
  const auto m1 = init.write_message();
  ASSERT_TRUE(resp.read_message(*m1));
  const auto m2 = resp.write_message();
  ASSERT_TRUE(init.read_message(*m2));
  EXPECT_FALSE(init.is_finished());
  EXPECT_EQ(init.remote_static(), host.public_key());  // known from the second message on
  const auto early = std::move(resp).into_session();
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().kind, Kind::NotFinished);
  const auto early_init = std::move(init).into_session();
  ASSERT_FALSE(early_init);
  EXPECT_EQ(early_init.error().kind, Kind::NotFinished);
}

TEST_F(HandshakeBetweenMachines, OversizedMessagesAreRefusedBeforeTheFramework) {
  auto resp = *Handshake::responder(host.secret());
  const auto too_large = resp.read_message(std::vector<std::uint8_t>(4097));
  ASSERT_FALSE(too_large);
  EXPECT_EQ(too_large.error().kind, Kind::MessageTooLarge);
  EXPECT_EQ(too_large.error().length, 4097U);
  EXPECT_EQ(handshake::to_string(too_large.error()),
            "mensaje de handshake de 4097 bytes, el máximo es 4096");

  // 4096 bytes reach the framework; this one fails there for another reason.
  auto init = *Handshake::initiator(viewer.secret());
  ASSERT_TRUE(init.write_message());
  const auto at_limit = init.read_message(std::vector<std::uint8_t>(4096, 0x55));
  ASSERT_FALSE(at_limit);
  EXPECT_EQ(at_limit.error().kind, Kind::Noise);
  // A first message of 4096 bytes carries a 4064-byte payload.
  auto fresh = *Handshake::responder(host.secret());
  const auto payload = fresh.read_message(std::vector<std::uint8_t>(4096, 0x09));
  ASSERT_TRUE(payload);
  EXPECT_EQ(payload->size(), 4064U);
  // Writing a message that would pass the limit is refused.
  auto writer = *Handshake::initiator(viewer.secret());
  EXPECT_FALSE(writer.write_message(std::vector<std::uint8_t>(4065)));
}

TEST_F(HandshakeBetweenMachines, DifferentProloguesFailAtTheSecondMessage) {
  const auto other = test::bytes_of("quenlaris/2");
  auto init = *Handshake::initiator(viewer.secret());
  auto resp = *Handshake::responder(host.secret(), entropy::system(), other);
  const auto m1 = init.write_message();
  ASSERT_TRUE(resp.read_message(*m1));
  const auto m2 = resp.write_message();
  ASSERT_TRUE(m2);
  const auto read = init.read_message(*m2);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().kind, Kind::Noise);
  EXPECT_TRUE(handshake::to_string(read.error()).starts_with("fallo en el handshake Noise: "));
}

TEST_F(HandshakeBetweenMachines, DamagedOrMisorderedMessagesFailAndEndTheHandshake) {
  struct Case {
    const char* what;
    int step;  // message to damage: 1 or 2 (0-based)
    std::size_t byte;
    bool truncate;
  };
  const Case cases[] = {
      {"responder static key", 1, 40, false},
      {"responder payload tag", 1, 90, false},
      {"initiator static key", 2, 10, false},
      {"initiator payload tag", 2, 63, false},
      {"truncated second message", 1, 95, true},
      {"truncated third message", 2, 63, true},
  };
  for (const auto& c : cases) {
    auto init = *Handshake::initiator(viewer.secret());
    auto resp = *Handshake::responder(host.secret());
    auto m1 = *init.write_message();
    ASSERT_TRUE(resp.read_message(m1));
    auto m2 = *resp.write_message();
    if (c.step == 1) {
      if (c.truncate) m2.resize(c.byte); else m2[c.byte] ^= 0x01;
      const auto read = init.read_message(m2);
      ASSERT_FALSE(read) << c.what;
      EXPECT_EQ(read.error().kind, Kind::Noise) << c.what;
      EXPECT_FALSE(init.write_message()) << c.what;  // ended
      continue;
    }
    ASSERT_TRUE(init.read_message(m2));
    auto m3 = *init.write_message();
    if (c.truncate) m3.resize(c.byte); else m3[c.byte] ^= 0x01;
    const auto read = resp.read_message(m3);
    ASSERT_FALSE(read) << c.what;
    EXPECT_EQ(read.error().kind, Kind::Noise) << c.what;
    EXPECT_FALSE(std::move(resp).into_session()) << c.what;
  }
}

TEST_F(HandshakeBetweenMachines, OutOfTurnCallsFail) {
  auto resp = *Handshake::responder(host.secret());
  EXPECT_EQ(resp.write_message().error().kind, Kind::Noise);
  auto init = *Handshake::initiator(viewer.secret());
  EXPECT_EQ(init.read_message(std::vector<std::uint8_t>(32)).error().kind, Kind::Noise);
  auto init2 = *Handshake::initiator(viewer.secret());
  ASSERT_TRUE(init2.write_message());
  EXPECT_EQ(init2.write_message().error().kind, Kind::Noise);
}

// A Diffie-Hellman result of all zeros (the peer sent a low-order point) is an error, never
// a key.
TEST_F(HandshakeBetweenMachines, LowOrderEphemeralIsRefused) {
  auto resp = *Handshake::responder(host.secret());
  ASSERT_TRUE(resp.read_message(std::vector<std::uint8_t>(32, 0)));
  const auto m2 = resp.write_message();
  ASSERT_FALSE(m2);
  EXPECT_EQ(m2.error().kind, Kind::Noise);

  // And from the responder's side: a second message whose ephemeral is the point 1.
  auto init = *Handshake::initiator(viewer.secret());
  ASSERT_TRUE(init.write_message());
  std::vector<std::uint8_t> bad(96, 0);
  bad[0] = 1;
  const auto read = init.read_message(bad);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().kind, Kind::Noise);
}

TEST(HandshakeBuild, FailingEntropyIsANoiseError) {
  test::ScriptedEntropy empty;
  const std::array<std::uint8_t, 32> secret{1};
  const auto init = Handshake::initiator(secret, empty);
  ASSERT_FALSE(init);
  EXPECT_EQ(init.error().kind, Kind::Noise);
  EXPECT_FALSE(Handshake::responder(secret, empty));
}

TEST(HandshakeErrorText, SpanishDisplayTexts) {
  EXPECT_EQ(handshake::to_string(HandshakeError::noise("x")), "fallo en el handshake Noise: x");
  EXPECT_EQ(handshake::to_string(HandshakeError::not_finished()), "el handshake aún no ha terminado");
  EXPECT_EQ(handshake::to_string(HandshakeError::no_static_key()),
            "el otro extremo no presentó clave estática");
  EXPECT_EQ(handshake::to_string(HandshakeError::too_large(5000)),
            "mensaje de handshake de 5000 bytes, el máximo es 4096");
  EXPECT_EQ(handshake::to_string(HandshakeError::transport("x")),
            "mensaje cifrado inválido tras el handshake: x");
}

// Two control states over one key, as after a handshake.
ControlCrypto control_pair_end(bool first) {
  const secret::Key a(array_of<32>("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f"));
  const secret::Key b(array_of<32>("202122232425262728292a2b2c2d2e2f303132333435363738393a3b3c3d3e3f"));
  return first ? ControlCrypto(CipherState(a), CipherState(b)) : ControlCrypto(CipherState(b), CipherState(a));
}

TEST(ControlCrypto, TransportMessageSizeLimits) {
  auto sender = control_pair_end(true);
  auto receiver = control_pair_end(false);
  EXPECT_EQ(sender.encrypt({})->size(), 16U);
  const auto largest = sender.encrypt(std::vector<std::uint8_t>(65519, 7));
  ASSERT_TRUE(largest);
  EXPECT_EQ(largest->size(), 65535U);
  // Failures after the handshake are the transport's, not the handshake's.
  struct Case {
    std::expected<std::vector<std::uint8_t>, HandshakeError> result;
    const char* text;
  };
  const Case cases[] = {
      {sender.encrypt(std::vector<std::uint8_t>(65520)),
       "mensaje cifrado inválido tras el handshake: mensaje de 65520 bytes, demasiado largo para un mensaje de "
       "transporte"},
      {receiver.decrypt(std::vector<std::uint8_t>(65536)),
       "mensaje cifrado inválido tras el handshake: mensaje de transporte de 65536 bytes, el máximo es 65535"},
      {receiver.decrypt(std::vector<std::uint8_t>(15)),
       "mensaje cifrado inválido tras el handshake: mensaje cifrado demasiado corto"},
      {receiver.decrypt(std::vector<std::uint8_t>(40)),
       "mensaje cifrado inválido tras el handshake: el mensaje no se pudo autenticar"},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.result) << c.text;
    EXPECT_EQ(c.result.error().kind, Kind::Transport) << c.text;
    EXPECT_EQ(handshake::to_string(c.result.error()), c.text);
  }
}

TEST(ControlCrypto, FailedMessagesDoNotAdvanceTheCounter) {
  auto sender = control_pair_end(true);
  auto receiver = control_pair_end(false);
  const auto m0 = *sender.encrypt(test::bytes_of("cero"));
  const auto m1 = *sender.encrypt(test::bytes_of("uno"));
  const auto m2 = *sender.encrypt(test::bytes_of("dos"));

  // Swapped order: the later one fails, the earlier one then succeeds.
  EXPECT_FALSE(receiver.decrypt(m1));
  ASSERT_TRUE(receiver.decrypt(m0));
  // The same message again fails; the next in order still opens.
  EXPECT_FALSE(receiver.decrypt(m0));
  auto tampered = m1;
  tampered.back() ^= 0x80;
  EXPECT_FALSE(receiver.decrypt(tampered));
  EXPECT_EQ(receiver.decrypt(m1), std::vector<std::uint8_t>({'u', 'n', 'o'}));
  EXPECT_TRUE(receiver.decrypt(m2));
}

TEST(ControlCrypto, ExhaustedCounterFails) {
  const secret::Key key(array_of<32>("11"));
  CipherState last(key, std::numeric_limits<std::uint64_t>::max() - 1);
  EXPECT_TRUE(last.encrypt({}, {}));
  const auto exhausted = last.encrypt({}, {});
  ASSERT_FALSE(exhausted);
  EXPECT_EQ(exhausted.error().kind, Kind::Noise);
  EXPECT_EQ(last.counter(), std::numeric_limits<std::uint64_t>::max());
}

}  // namespace
}  // namespace quenlaris::crypto
