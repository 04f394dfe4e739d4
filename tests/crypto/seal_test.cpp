// Sealing of media packets (replay window) and file chunks (per-file keys, strict order).

#include "crypto/seal.h"

#include <gtest/gtest.h>

#include "crypto/primitives.h"
#include "tests/crypto/test_util.h"

namespace quenlaris::crypto {
namespace {

using seal::FileKeys;
using seal::MediaReceiver;
using seal::MediaSender;
using seal::SealError;
using test::array_of;
using test::to_hex;
using Kind = SealError::Kind;

const secret::Key kKey(array_of<32>("808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f"));

std::vector<std::uint8_t> payload_for(std::uint64_t counter) {
  return {static_cast<std::uint8_t>(counter), static_cast<std::uint8_t>(counter >> 8), 0xEE};
}

std::vector<std::uint8_t> packet(std::uint64_t counter) {
  return *seal::seal_with(seal::Cipher(kKey), counter, payload_for(counter));
}

// RFC 8439, section 2.8.2, with our nonce layout: the RFC's nonce 07000000 4041424344454647
// is 4 bytes that are not zero, so the layout check is made separately below.
TEST(MediaSeal, PacketLayoutIsCounterCiphertextTag) {
  const auto sealed = seal::seal_with(seal::Cipher(kKey), 0x0102030405060708, test::bytes_of("video"));
  ASSERT_TRUE(sealed);
  ASSERT_EQ(sealed->size(), 5U + 24U);
  EXPECT_EQ(to_hex(std::span(*sealed).first(8)), "0807060504030201");
  // The ciphertext and tag are those of ChaCha20-Poly1305 with nonce 0^4 | counter (LE) and
  // the counter bytes as associated data.
  std::vector<std::uint8_t> expected(5 + 16);
  ASSERT_TRUE(primitives::aead_seal(kKey.span(), 0x0102030405060708, std::span(*sealed).first(8),
                                    test::bytes_of("video"), expected.data()));
  EXPECT_EQ(to_hex(std::span(*sealed).subspan(8)), to_hex(expected));
  EXPECT_EQ(to_hex(primitives::counter_nonce(0x0102030405060708)), "000000000807060504030201");
}

TEST(MediaSeal, SenderCountsFromZeroAndStopsBeforeTheLastCounter) {
  MediaSender sender(kKey);
  MediaReceiver receiver(kKey);
  for (std::uint64_t i = 0; i < 3; ++i) {
    const auto sealed = sender.seal(payload_for(i));
    ASSERT_TRUE(sealed);
    EXPECT_EQ((*sealed)[0], i);
    EXPECT_EQ(receiver.open(*sealed), payload_for(i));
  }
  MediaSender exhausted(kKey, seal::kCounterLimit);
  EXPECT_EQ(exhausted.seal(payload_for(1)).error(), SealError::exhausted());
  EXPECT_EQ(exhausted.next(), seal::kCounterLimit);
  MediaSender last(kKey, seal::kCounterLimit - 1);
  EXPECT_TRUE(last.seal({}));
  EXPECT_EQ(last.seal({}).error().kind, Kind::CounterExhausted);
}

TEST(MediaSeal, ShortAndEmptyPackets) {
  MediaReceiver receiver(kKey);
  EXPECT_EQ(receiver.open(std::vector<std::uint8_t>(23)).error(), SealError::too_short(23));
  EXPECT_EQ(receiver.open({}).error(), SealError::too_short(0));
  const auto empty = *seal::seal_with(seal::Cipher(kKey), 5, {});
  ASSERT_EQ(empty.size(), 24U);
  const auto opened = receiver.open(empty);
  ASSERT_TRUE(opened);
  EXPECT_TRUE(opened->empty());
}

// Each step opens one counter on one receiver and expects acceptance or a replay.
struct Step {
  std::uint64_t counter;
  bool accepted;
};

void run_steps(MediaReceiver& receiver, std::initializer_list<Step> steps) {
  for (const auto& step : steps) {
    const auto result = receiver.open(packet(step.counter));
    if (step.accepted) {
      EXPECT_TRUE(result) << "counter " << step.counter;
      if (result) {
        EXPECT_EQ(*result, payload_for(step.counter));
      }
    } else {
      ASSERT_FALSE(result) << "counter " << step.counter;
      EXPECT_EQ(result.error(), SealError::replay(step.counter));
    }
  }
}

TEST(ReplayWindow, FirstPacketIsAcceptedWhateverItsCounter) {
  for (std::uint64_t first : {std::uint64_t{0}, std::uint64_t{77}, seal::kCounterLimit - 1}) {
    MediaReceiver receiver(kKey);
    run_steps(receiver, {{first, true}, {first, false}});
  }
}

TEST(ReplayWindow, EdgesOfTheWindow) {
  MediaReceiver receiver(kKey);
  run_steps(receiver, {
                          {1000, true},
                          {489, true},   // 511 below: inside the window
                          {489, false},  // once only
                          {488, false},  // 512 below: outside at once
                          {999, true},
                          {1001, true},  // moves the window by one
                          {489, false},  // now 512 below
                          {490, true},   // 511 below the new highest
                          {1000, false},
                          {999, false},
                      });
  EXPECT_EQ(receiver.window().highest, 1001U);
}

TEST(ReplayWindow, LongJumpEmptiesTheWindow) {
  MediaReceiver receiver(kKey);
  run_steps(receiver, {
                          {10, true},
                          {600, true},  // 590 ahead
                          {10, false},  // 590 below
                          {89, true},   // 511 below
                          {88, false},  // 512 below
                          {599, true},
                      });
}

TEST(ReplayWindow, ShiftsAcrossWordBoundaries) {
  // Accept every even counter 0..510, then move ahead by amounts that split and cross the
  // 64-bit words; each accepted counter must stay remembered until it leaves the window.
  for (std::uint64_t jump : {1, 63, 64, 65, 127, 200, 447, 511, 512}) {
    MediaReceiver receiver(kKey);
    for (std::uint64_t c = 0; c <= 510; c += 2) ASSERT_TRUE(receiver.open(packet(c)));
    const std::uint64_t top = 510 + jump;
    ASSERT_TRUE(receiver.open(packet(top))) << jump;
    for (std::uint64_t c = 0; c < top; ++c) {
      const bool outside = top - c >= seal::kReplayWindow;
      const bool seen = c <= 510 && c % 2 == 0;
      EXPECT_EQ(receiver.window().is_replay(c), outside || seen) << "jump " << jump << " counter " << c;
    }
  }
}

TEST(ReplayWindow, DamagedPacketsLeaveTheWindowAlone) {
  MediaReceiver receiver(kKey);
  run_steps(receiver, {{100, true}});
  const seal::ReplayWindow before = receiver.window();

  auto tampered_body = packet(101);
  tampered_body[10] ^= 0x01;
  EXPECT_EQ(receiver.open(tampered_body).error(), SealError::crypto());
  auto tampered_tag = packet(101);
  tampered_tag.back() ^= 0x01;
  EXPECT_EQ(receiver.open(tampered_tag).error(), SealError::crypto());
  // The counter is authenticated: changing it to an unseen value fails too.
  auto moved_counter = packet(101);
  moved_counter[0] = 102;
  EXPECT_EQ(receiver.open(moved_counter).error(), SealError::crypto());
  // Another key.
  const secret::Key other(array_of<32>("01"));
  EXPECT_EQ(receiver.open(*seal::seal_with(seal::Cipher(other), 103, {})).error(), SealError::crypto());

  EXPECT_EQ(receiver.window().highest, before.highest);
  EXPECT_EQ(receiver.window().bits, before.bits);
  run_steps(receiver, {{101, true}, {102, true}, {103, true}});
}

FileKeys file_keys() {
  return FileKeys{.send = kKey, .receive = kKey};
}

TEST(FileSeal, ChunksOpenInOrderUnderTheFilesOwnKey) {
  const FileKeys keys = file_keys();
  const seal::Salt salt{9, 8, 7, 6, 5, 4, 3, 2, 1};
  auto sender = keys.sender(salt);
  auto receiver = keys.receiver(salt);
  for (int i = 0; i < 4; ++i) {
    const std::vector<std::uint8_t> chunk(static_cast<std::size_t>(i) * 1000, static_cast<std::uint8_t>(i));
    const auto sealed = sender.seal(chunk);
    ASSERT_TRUE(sealed);
    EXPECT_EQ(sealed->size(), chunk.size() + 16);
    EXPECT_EQ(receiver.open(*sealed), chunk);
  }
  // The per-file key is BLAKE3-derived from key and salt: the chunk is sealed with it, index 0,
  // no associated data.
  secret::Bytes<48> material;
  std::copy(kKey.span().begin(), kKey.span().end(), material.data());
  std::copy(salt.begin(), salt.end(), material.data() + 32);
  const auto per_file = primitives::blake3_derive_key("quenlaris v1 file stream", material.span());
  std::vector<std::uint8_t> expected(4 + 16);
  ASSERT_TRUE(primitives::aead_seal(per_file.span(), 0, {}, test::bytes_of("data"), expected.data()));
  auto fresh = keys.sender(salt);
  EXPECT_EQ(fresh.seal(test::bytes_of("data")), expected);
}

TEST(FileSeal, SameContentUnderDifferentSaltsDiffers) {
  const FileKeys keys = file_keys();
  auto a = keys.sender(seal::Salt{1});
  auto b = keys.sender(seal::Salt{2});
  const auto chunk = test::bytes_of("mismo contenido");
  const auto sealed_a = a.seal(chunk);
  EXPECT_NE(sealed_a, b.seal(chunk));
  auto wrong_salt = keys.receiver(seal::Salt{2});
  EXPECT_EQ(wrong_salt.open(*sealed_a).error(), SealError::crypto());
}

TEST(FileSeal, AFailedChunkUsesUpItsIndex) {
  const FileKeys keys = file_keys();
  const seal::Salt salt{42};
  auto sender = keys.sender(salt);
  std::vector<std::vector<std::uint8_t>> sealed;
  for (int i = 0; i < 3; ++i) sealed.push_back(*sender.seal(test::bytes_of("chunk")));

  // Out of order: fails, and so does everything after it.
  auto receiver = keys.receiver(salt);
  EXPECT_EQ(receiver.open(sealed[1]).error(), SealError::crypto());
  EXPECT_EQ(receiver.open(sealed[0]).error(), SealError::crypto());
  EXPECT_EQ(receiver.open(sealed[2]).error(), SealError::crypto());
  EXPECT_EQ(receiver.next(), 3U);

  // A damaged chunk in place: the genuine chunks after it do not open either.
  auto in_order = keys.receiver(salt);
  ASSERT_TRUE(in_order.open(sealed[0]));
  auto damaged = sealed[1];
  damaged[0] ^= 1;
  EXPECT_FALSE(in_order.open(damaged));
  EXPECT_TRUE(in_order.failed());
  EXPECT_EQ(in_order.open(sealed[2]).error(), SealError::crypto());
  // Too short to hold a tag.
  auto short_receiver = keys.receiver(salt);
  EXPECT_EQ(short_receiver.open(std::vector<std::uint8_t>(15)).error(), SealError::crypto());
}

TEST(FileSeal, CountersStopBeforeTheLastIndex) {
  seal::FileSender sender(seal::Cipher(kKey), seal::kCounterLimit);
  EXPECT_EQ(sender.seal({}).error(), SealError::exhausted());
  EXPECT_EQ(sender.next(), seal::kCounterLimit);
  seal::FileReceiver receiver(seal::Cipher(kKey), seal::kCounterLimit);
  EXPECT_EQ(receiver.open(std::vector<std::uint8_t>(16)).error(), SealError::exhausted());
}

}  // namespace
}  // namespace quenlaris::crypto
