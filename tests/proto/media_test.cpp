#include <gtest/gtest.h>

#include <numeric>
#include <vector>

#include "proto/media.h"

namespace quenlaris::proto::media {
namespace {

Bytes frame_of(std::size_t len) {
  Bytes f(len);
  for (std::size_t i = 0; i < len; ++i) f[i] = static_cast<std::uint8_t>(i * 7 + 3);
  return f;
}

TEST(MediaHeader, PackAndDecodeAgreeOnTheLayout) {
  const MediaHeader h{kKindParity, 1, 3, 4, 0x01020304, 0x0506, 0x0708, 0x090A0B0C, 0x00100000};
  const Bytes d = pack(h, Bytes{0xAA, 0xBB});
  EXPECT_EQ(d, (Bytes{0x01, 0x01, 0x03, 0x04, 0x04, 0x03, 0x02, 0x01, 0x06, 0x05, 0x08, 0x07, 0x0C, 0x0B, 0x0A,
                      0x09, 0x00, 0x00, 0x10, 0x00, 0xAA, 0xBB}));
  EXPECT_EQ(MediaHeader::decode(d), h);
}

TEST(MediaHeader, DecodeChecksInOrder) {
  const auto header = [](std::uint8_t kind, std::uint16_t payload_len, std::uint32_t total_len) {
    return pack(MediaHeader{kind, 0, 0, 0, 0, 0, payload_len, 0, total_len}, {});
  };
  struct Case {
    const char* name;
    Bytes datagram;
    std::expected<std::uint8_t, MediaError> want;  // the kind when it decodes
  };
  const std::vector<Case> cases = {
      {"19 bytes", Bytes(19, 0), std::unexpected(MediaError::too_short(19))},
      {"empty", Bytes{}, std::unexpected(MediaError::too_short(0))},
      {"kind 3", header(3, 10, 0), std::unexpected(MediaError::unknown_kind(3))},
      {"kind 3 and payload_len 0", header(3, 0, 0), std::unexpected(MediaError::unknown_kind(3))},
      {"payload_len 0", header(0, 0, 0), std::unexpected(MediaError::empty_payload())},
      {"65,536 slices", header(0, 1, 65'536), std::unexpected(MediaError::too_many_slices(65'536))},
      {"largest total of 1-byte slices", header(0, 1, 65'535), kKindData},
      {"largest total, no overflow", header(0, 2, 0xFFFFFFFF), std::unexpected(MediaError::too_many_slices(2147483648))},
      {"kind 2 passes", header(2, 10, 0), kKindReserved},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = MediaHeader::decode(c.datagram);
    if (c.want) {
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(got->kind, *c.want);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error(), c.want.error());
    }
  }
}

TEST(MediaHeader, ErrorTexts) {
  EXPECT_EQ(to_string(MediaError::too_short(19)), "datagrama de 19 bytes, la cabecera necesita 20");
  EXPECT_EQ(to_string(MediaError::unknown_kind(3)), "tipo de paquete desconocido: 3");
  EXPECT_EQ(to_string(MediaError::empty_payload()), "payload_len no puede ser cero");
  EXPECT_EQ(to_string(MediaError::too_many_slices(65536)), "el fotograma no cabe: 65536 trozos, máximo 65535");
  EXPECT_EQ(to_string(MediaError::budget_too_small(20)),
            "presupuesto de datagrama de 20 bytes, insuficiente para cabecera más datos");
}

TEST(FrameSlicer, PayloadLengthFromBudget) {
  EXPECT_EQ(FrameSlicer::create(20).error(), MediaError::budget_too_small(20));
  EXPECT_EQ(FrameSlicer::create(0).error(), MediaError::budget_too_small(0));
  EXPECT_EQ(FrameSlicer::create(21)->payload_len(), 1);
  EXPECT_EQ(FrameSlicer::create(1176)->payload_len(), 1156);
  EXPECT_EQ(FrameSlicer::create(70000)->payload_len(), 65535);

  auto slicer = *FrameSlicer::create(1176);
  slicer.set_fec_group(3);
  EXPECT_EQ(slicer.set_datagram_len(10).error(), MediaError::budget_too_small(10));
  EXPECT_EQ(slicer.payload_len(), 1156);  // unchanged on error
  ASSERT_TRUE(slicer.set_datagram_len(520).has_value());
  EXPECT_EQ(slicer.payload_len(), 500);
  EXPECT_EQ(slicer.fec_group(), 3);
}

struct SliceCase {
  const char* name;
  std::uint16_t p;
  std::uint8_t g;
  std::size_t len;
  std::vector<std::size_t> data_lens;
  std::vector<std::size_t> parity_lens;
};

TEST(FrameSlicer, SliceAndParityGeometry) {
  const std::vector<SliceCase> cases = {
      {"empty frame", 10, 0, 0, {0}, {}},
      {"empty frame with parity", 10, 4, 0, {0}, {0}},
      {"exactly two slices", 10, 0, 20, {10, 10}, {}},
      {"two slices and a byte", 10, 0, 21, {10, 10, 1}, {}},
      {"group larger than frame", 10, 8, 25, {10, 10, 5}, {10}},
      {"groups of two", 1000, 2, 2500, {1000, 1000, 500}, {1000, 500}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto slicer = *FrameSlicer::create(20 + c.p);
    slicer.set_fec_group(c.g);
    const Bytes frame = frame_of(c.len);
    auto out = slicer.slice(frame, 77, 2, true, 1234);
    ASSERT_TRUE(out.has_value());
    ASSERT_EQ(out->size(), c.data_lens.size() + c.parity_lens.size());
    Bytes joined;
    for (std::size_t k = 0; k < out->size(); ++k) {
      const Bytes& d = (*out)[k];
      auto h = MediaHeader::decode(d);
      ASSERT_TRUE(h.has_value());
      const bool data = k < c.data_lens.size();
      const std::size_t index = data ? k : k - c.data_lens.size();
      EXPECT_EQ(h->kind, data ? kKindData : kKindParity);
      EXPECT_EQ(h->index, index);
      EXPECT_EQ(d.size() - kHeaderLen, data ? c.data_lens[index] : c.parity_lens[index]);
      EXPECT_EQ(h->keyframe, 1);
      EXPECT_EQ(h->stream, 2);
      EXPECT_EQ(h->fec_group, c.g);
      EXPECT_EQ(h->frame, 77U);
      EXPECT_EQ(h->payload_len, c.p);
      EXPECT_EQ(h->timestamp, 1234U);
      EXPECT_EQ(h->total_len, c.len);
      EXPECT_EQ(h->parity_count(), c.parity_lens.size());
      if (data) joined.insert(joined.end(), d.begin() + kHeaderLen, d.end());
    }
    EXPECT_EQ(joined, frame);
  }
}

TEST(FrameSlicer, ParityIsTheXorOfItsGroup) {
  auto slicer = *FrameSlicer::create(1020);
  slicer.set_fec_group(2);
  const Bytes frame = frame_of(2500);
  auto out = *slicer.slice(frame, 0, 0, false, 0);
  ASSERT_EQ(out.size(), 5U);
  Bytes p0(frame.begin(), frame.begin() + 1000);
  for (std::size_t i = 0; i < 1000; ++i) p0[i] ^= frame[1000 + i];
  EXPECT_EQ(Bytes(out[3].begin() + kHeaderLen, out[3].end()), p0);
  EXPECT_EQ(Bytes(out[4].begin() + kHeaderLen, out[4].end()), Bytes(frame.begin() + 2000, frame.end()));

  // A last slice shorter than its group's parity is zero-padded into it.
  slicer.set_fec_group(3);
  out = *slicer.slice(frame, 0, 0, false, 0);
  ASSERT_EQ(out.size(), 4U);
  Bytes p(1000);
  for (std::size_t i = 0; i < 1000; ++i) p[i] = frame[i] ^ frame[1000 + i] ^ (i < 500 ? frame[2000 + i] : 0);
  EXPECT_EQ(Bytes(out[3].begin() + kHeaderLen, out[3].end()), p);
}

TEST(FrameSlicer, SliceCountLimit) {
  auto slicer = *FrameSlicer::create(21);  // one-byte slices
  const Bytes allowed(65'535, 1);
  auto out = slicer.slice(allowed, 0, 0, false, 0);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->size(), 65'535U);
  const Bytes too_many(65'536, 1);
  EXPECT_EQ(slicer.slice(too_many, 0, 0, false, 0).error(), MediaError::too_many_slices(65'536));
}

TEST(MediaHeader, ParityCount) {
  MediaHeader h{kKindData, 0, 0, 0, 0, 0, 100, 0, 1000};
  EXPECT_EQ(h.parity_count(), 0U);
  h.fec_group = 4;
  h.total_len = 0;
  EXPECT_EQ(h.parity_count(), 1U);
  h.total_len = 1000;  // 10 slices in groups of 4
  EXPECT_EQ(h.parity_count(), 3U);
}

}  // namespace
}  // namespace quenlaris::proto::media
