#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <random>
#include <vector>

#include "proto/assembler.h"

namespace quenlaris::proto::assembler {

// Readable failure messages (found by argument-dependent lookup).
void PrintTo(const PushOutcome& o, std::ostream* os) {
  static const char* const names[] = {"Stored", "Ready", "Held", "Dropped"};
  *os << names[o.index()];
  if (auto* r = std::get_if<PushOutcome::Ready>(&o)) *os << "(frame " << r->frame.frame << ")";
  if (auto* d = std::get_if<PushOutcome::Dropped>(&o)) *os << "(" << static_cast<int>(d->reason) << ")";
}

namespace {

using media::FrameSlicer;
using media::kHeaderLen;

constexpr std::uint16_t kP = 10;

Bytes frame_bytes(std::uint32_t frame, std::size_t len) {
  Bytes f(len);
  for (std::size_t i = 0; i < len; ++i) f[i] = static_cast<std::uint8_t>(frame * 31 + i * 7 + 1);
  return f;
}

// The datagrams of one frame: data slices in index order, then parity slices.
std::vector<Bytes> datagrams(std::uint32_t frame, std::size_t len, std::uint8_t group = 0) {
  auto slicer = *FrameSlicer::create(kHeaderLen + kP);
  slicer.set_fec_group(group);
  return *slicer.slice(frame_bytes(frame, len), frame, 1, frame % 2 == 0, frame * 1000);
}

class Assembler : public ::testing::Test {
 protected:
  PushOutcome push(const Bytes& d) {
    auto r = a.push(d);
    EXPECT_TRUE(r.has_value());
    return r ? *r : PushOutcome{};
  }
  // Pushes every datagram of a frame; the last outcome.
  PushOutcome push_all(const std::vector<Bytes>& ds) {
    PushOutcome last;
    for (const auto& d : ds) last = push(d);
    return last;
  }
  static PushOutcome ready(std::uint32_t frame, std::size_t len, std::uint32_t repaired = 0) {
    return PushOutcome::Ready{{frame_bytes(frame, len), frame, frame * 1000, repaired, 1,
                               static_cast<std::uint8_t>(frame % 2 == 0)}};
  }
  static PushOutcome dropped(DropReason reason) { return PushOutcome::Dropped{reason}; }
  static const PushOutcome stored;
  static const PushOutcome held;
  FrameAssembler a;
};
const PushOutcome Assembler::stored = PushOutcome::Stored{};
const PushOutcome Assembler::held = PushOutcome::Held{};

TEST_F(Assembler, AnyOrderReleasesTheFrameExactlyOnce) {
  std::mt19937 rng(7);
  for (std::uint32_t frame = 0; frame < 40; ++frame) {
    SCOPED_TRACE(frame);
    auto ds = datagrams(frame, 5 + frame * 13, static_cast<std::uint8_t>(frame % 4));
    std::shuffle(ds.begin(), ds.end(), rng);
    int released = 0;
    for (const auto& d : ds) {
      auto r = push(d);
      if (auto* got = std::get_if<PushOutcome::Ready>(&r)) {
        ++released;
        EXPECT_EQ(got->frame.data, frame_bytes(frame, 5 + frame * 13));
        EXPECT_EQ(got->frame.frame, frame);
      } else {
        // Before release a slice is stored, or is a duplicate of one parity already rebuilt;
        // after it (parity made the frame whole early) it is stale.
        if (released) {
          EXPECT_EQ(r, dropped(DropReason::Stale));
        } else {
          EXPECT_TRUE(r == stored || r == dropped(DropReason::Duplicate)) << ::testing::PrintToString(r);
        }
      }
    }
    EXPECT_EQ(released, 1);
  }
  EXPECT_EQ(a.counts().frames_delivered, 40U);
  EXPECT_EQ(a.counts().frames_lost, 0U);
}

TEST_F(Assembler, ParityRebuildsOneMissingSlicePerGroup) {
  // Three slices (10, 10, 5 bytes) in groups of two.
  auto ds = datagrams(0, 25, 2);  // d0 d1 d2 p0 p1
  EXPECT_EQ(push(ds[0]), stored);
  EXPECT_EQ(push(ds[2]), stored);
  EXPECT_EQ(push(ds[3]), ready(0, 25, 1));
  EXPECT_EQ(a.counts().slices_recovered, 1U);

  // Two missing in a group: no guess, the frame waits.
  ds = datagrams(1, 25, 2);
  EXPECT_EQ(push(ds[2]), stored);
  EXPECT_EQ(push(ds[3]), stored);
  EXPECT_EQ(a.oldest_gap(), (Gap{1, {0, 1}}));

  // The short last slice rebuilt from a full-length parity is cut to its own length.
  ds = datagrams(2, 25, 3);  // d0 d1 d2 p0
  a.give_up(1);
  EXPECT_EQ(push(ds[3]), stored);
  EXPECT_EQ(push(ds[0]), stored);
  EXPECT_EQ(push(ds[1]), ready(2, 25, 1));
}

TEST_F(Assembler, OneLostDataSlicePerGroupIsAlwaysRebuilt) {
  std::mt19937 rng(11);
  std::uint32_t frame = 0;
  for (std::uint8_t group : {1, 2, 3, 5}) {
    for (std::size_t len : {1, 9, 10, 11, 47, 50, 99}) {
      SCOPED_TRACE(::testing::Message() << "group " << int(group) << " len " << len);
      auto ds = datagrams(frame, len, group);
      const std::size_t n = std::max<std::size_t>(1, (len + kP - 1) / kP);
      std::vector<Bytes> sent;
      std::uint32_t lost = 0;
      for (std::size_t first = 0; first < n; first += group) {
        const std::size_t end = std::min(first + group, n);
        const std::size_t drop = first + rng() % (end - first);
        for (std::size_t i = first; i < end; ++i) {
          if (i != drop) sent.push_back(ds[i]);
        }
        ++lost;
      }
      sent.insert(sent.end(), ds.begin() + static_cast<std::ptrdiff_t>(n), ds.end());
      std::shuffle(sent.begin(), sent.end(), rng);
      PushOutcome last;
      for (const auto& d : sent) {
        last = push(d);
        if (std::holds_alternative<PushOutcome::Ready>(last)) break;
      }
      EXPECT_EQ(last, ready(frame, len, lost));
      ++frame;
    }
  }
}

TEST_F(Assembler, NewerCompleteFrameWaitsForOlderOne) {
  auto f4 = datagrams(4, 20);
  auto f5 = datagrams(5, 20);
  EXPECT_EQ(push(f4[0]), stored);
  EXPECT_EQ(push_all(f5), held);
  EXPECT_TRUE(a.has_held());
  EXPECT_EQ(a.take_ready(), std::nullopt);
  EXPECT_EQ(push(f4[1]), ready(4, 20));
  auto next = a.take_ready();
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(next->frame, 5U);
  EXPECT_EQ(next->data, frame_bytes(5, 20));
  EXPECT_EQ(a.take_ready(), std::nullopt);
  EXPECT_FALSE(a.has_held());
  EXPECT_EQ(a.last_released(), 5U);
}

TEST_F(Assembler, GiveUpAbandonsOlderFramesAndFreesHeldOnes) {
  push(datagrams(3, 30)[0]);
  push(datagrams(4, 30)[1]);
  EXPECT_EQ(push_all(datagrams(5, 30)), held);
  EXPECT_FALSE(a.give_up(9));  // nothing fills frame 9
  EXPECT_TRUE(a.give_up(4));
  EXPECT_EQ(a.counts().frames_lost, 2U);
  EXPECT_EQ(a.counts().slices_lost, 4U);
  EXPECT_EQ(a.last_released(), 4U);
  auto next = a.take_ready();
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(next->frame, 5U);
  EXPECT_EQ(push(datagrams(3, 30)[1]), dropped(DropReason::Stale));
}

TEST_F(Assembler, HeldFramesFreedBySlotTakeoverStillLeaveInOrder) {
  push(datagrams(3, 20)[0]);                // frame 3 fills slot 3
  EXPECT_EQ(push_all(datagrams(4, 20)), held);
  EXPECT_EQ(push(datagrams(19, 20)[0]), stored);  // takes slot 3: frame 3 is lost, 4 is free
  EXPECT_EQ(a.counts().frames_lost, 1U);
  // Frame 19 completes: frame 4 goes out first, 19 follows through take_ready.
  EXPECT_EQ(push(datagrams(19, 20)[1]), ready(4, 20));
  auto next = a.take_ready();
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(next->frame, 19U);
  EXPECT_EQ(a.take_ready(), std::nullopt);
  EXPECT_EQ(a.last_released(), 19U);
}

TEST_F(Assembler, GivingUpANewerFrameStillReleasesAnOlderHeldOne) {
  push(datagrams(3, 20)[0]);
  EXPECT_EQ(push_all(datagrams(4, 20)), held);
  push(datagrams(5, 20)[0]);
  EXPECT_TRUE(a.give_up(5));  // abandons 3 and 5
  auto next = a.take_ready();
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(next->frame, 4U);
  EXPECT_EQ(a.last_released(), 5U);  // never moves back
  EXPECT_EQ(push(datagrams(5, 20)[1]), dropped(DropReason::Stale));
}

TEST_F(Assembler, DeliveredFramesMakeOlderOnesStale) {
  EXPECT_EQ(push_all(datagrams(7, 5)), ready(7, 5));
  for (std::uint32_t f = 0; f <= 7; ++f) EXPECT_EQ(push(datagrams(f, 5)[0]), dropped(DropReason::Stale));
  EXPECT_EQ(a.counts().discarded, 8U);
  EXPECT_EQ(push_all(datagrams(8, 5)), ready(8, 5));
}

TEST_F(Assembler, NewerFrameTakingASlotCountsTheOldOneLost) {
  push(datagrams(4, 50)[0]);  // 1 of 5 slices
  EXPECT_EQ(push(datagrams(20, 50)[0]), stored);
  EXPECT_EQ(a.counts().frames_lost, 1U);
  EXPECT_EQ(a.counts().slices_lost, 4U);
  EXPECT_EQ(a.oldest_gap(), (Gap{20, {1, 2, 3, 4}}));
  EXPECT_EQ(a.newest(), 20U);
}

// A frame none of whose datagrams arrived is lost too: counted once a later frame goes out, and
// a given-up frame in between is not counted twice.
TEST_F(Assembler, FramesThatNeverArrivedCountAsLostOnceALaterOneIsReleased) {
  EXPECT_EQ(push_all(datagrams(0, 20)), ready(0, 20));
  EXPECT_EQ(push_all(datagrams(2, 20)), ready(2, 20));
  EXPECT_EQ(a.counts().frames_lost, 1U);
  push(datagrams(3, 20)[0]);
  EXPECT_TRUE(a.give_up(3));
  EXPECT_EQ(a.counts().frames_lost, 2U);
  EXPECT_EQ(push_all(datagrams(6, 20)), ready(6, 20));
  EXPECT_EQ(a.counts().frames_lost, 4U);
}

TEST_F(Assembler, RefusedDatagramsAreCountedWithTheirReason) {
  auto ds = datagrams(1, 25, 2);  // d0 d1 d2 p0 p1
  Bytes short_slice = ds[0];
  short_slice.pop_back();
  EXPECT_EQ(push(short_slice), dropped(DropReason::BadLength));
  Bytes short_parity = ds[4];
  short_parity.push_back(0);
  EXPECT_EQ(push(short_parity), dropped(DropReason::BadLength));
  EXPECT_EQ(push(ds[0]), stored);
  EXPECT_EQ(push(ds[0]), dropped(DropReason::Duplicate));
  EXPECT_EQ(push(ds[4]), stored);
  EXPECT_EQ(push(ds[4]), dropped(DropReason::Duplicate));

  auto header = *MediaHeader::decode(ds[0]);
  header.index = 3;
  EXPECT_EQ(push(media::pack(header, Bytes(kP, 0))), dropped(DropReason::OutOfRange));
  header.kind = media::kKindParity;
  header.index = 2;
  EXPECT_EQ(push(media::pack(header, Bytes(kP, 0))), dropped(DropReason::OutOfRange));
  EXPECT_EQ(a.counts().discarded, 6U);
  EXPECT_EQ(a.counts().slices_received, 2U);

  // A malformed header is an error and changes nothing.
  const auto before = a.counts();
  Bytes bad = ds[1];
  bad[0] = 3;
  EXPECT_EQ(a.push(bad).error(), MediaError::unknown_kind(3));
  EXPECT_EQ(a.push(Bytes(19, 0)).error(), MediaError::too_short(19));
  EXPECT_EQ(a.counts(), before);
}

TEST_F(Assembler, ReservedKindClaimsTheSlotAndIsRefused) {
  auto header = *MediaHeader::decode(datagrams(6, 20)[0]);
  header.kind = media::kKindReserved;
  EXPECT_EQ(push(media::pack(header, Bytes(kP, 0))), dropped(DropReason::OutOfRange));
  EXPECT_EQ(a.oldest_gap(), (Gap{6, {0, 1}}));
}

TEST_F(Assembler, FrameNumbersWrap) {
  EXPECT_EQ(push_all(datagrams(0xFFFFFFFF, 15)), ready(0xFFFFFFFF, 15));
  EXPECT_EQ(push_all(datagrams(0, 15)), ready(0, 15));
  EXPECT_TRUE(is_newer(0, 0xFFFFFFFF));
  EXPECT_FALSE(is_newer(0x80000000, 1));  // half a circle apart: not comparable
  EXPECT_FALSE(is_newer(1, 0x80000000));
  EXPECT_TRUE(is_newer(0x7FFFFFFF, 1));
}

TEST_F(Assembler, OldestGapListsTheOldestIncompleteFrame) {
  auto f9 = datagrams(9, 60);
  auto f10 = datagrams(10, 20);
  for (std::size_t i : {0, 1, 3, 4}) push(f9[i]);
  push(f10[1]);
  EXPECT_EQ(a.oldest_gap(), (Gap{9, {2, 5}}));
  EXPECT_TRUE(a.give_up(9));
  EXPECT_EQ(a.oldest_gap(), (Gap{10, {0}}));
}

TEST_F(Assembler, EmptyFrameCompletesWithItsOnlySlice) {
  auto ds = datagrams(3, 0, 4);
  ASSERT_EQ(ds.size(), 2U);
  EXPECT_EQ(ds[0].size(), kHeaderLen);
  EXPECT_EQ(push(ds[0]), ready(3, 0));
  EXPECT_EQ(push(ds[1]), dropped(DropReason::Stale));
}

// ---- memory: what arrived, within the bounds shared by a link's assemblers

// A datagram whose header claims a frame of `slices` slices of 4 bytes, with parity in groups of
// `group`; its own payload is the first 4-byte slice.
Bytes claiming(std::uint8_t stream, std::uint32_t frame, std::uint32_t slices, std::uint8_t group) {
  MediaHeader h;
  h.kind = media::kKindData;
  h.stream = stream;
  h.fec_group = group;
  h.frame = frame;
  h.payload_len = 4;
  h.total_len = slices * 4;
  return media::pack(h, Bytes(4, 0xAB));
}

TEST(AssemblerMemory, AClaimedGeometryCostsNothingUntilItsSlicesArrive) {
  InFlight budget;
  FrameAssembler a(budget);
  EXPECT_EQ(a.push(claiming(0, 0, 65'535, 1)), PushOutcome{PushOutcome::Stored{}});
  EXPECT_EQ(budget.frames(), 1U);
  EXPECT_EQ(budget.bytes(), 4 + kSliceOverhead);
  // The frame is still whole in every other way: its gap lists the other 65,534 slices.
  auto gap = a.oldest_gap();
  ASSERT_TRUE(gap.has_value());
  EXPECT_EQ(gap->missing.size(), 65'534U);
  EXPECT_EQ(gap->missing.front(), 1U);
  EXPECT_EQ(gap->missing.back(), 65'534U);
}

// The flood: on every stream, frames claiming 16,000 slices with parity, one 24-byte
// datagram each. Frames and bytes in flight stay within the shared bounds; the oldest go first.
TEST(AssemblerMemory, AFloodOfClaimsOnEveryStreamStaysWithinTheBounds) {
  InFlight budget;
  std::vector<std::unique_ptr<FrameAssembler>> streams;
  for (int s = 0; s < 256; ++s) streams.push_back(std::make_unique<FrameAssembler>(budget));
  std::uint64_t lost = 0;
  for (std::uint32_t i = 0; i < 4096; ++i) {
    const auto stream = static_cast<std::uint8_t>(i % 256);
    auto d = claiming(stream, i / 256, 16'000, 1);
    ASSERT_EQ(d.size(), 24U);
    ASSERT_TRUE(streams[stream]->push(d).has_value());
    ASSERT_LE(budget.frames(), budget.limits().frames);
    ASSERT_LE(budget.bytes(), budget.limits().frames * (4 + kSliceOverhead));
  }
  for (const auto& a : streams) lost += a->counts().frames_lost;
  EXPECT_EQ(budget.frames(), budget.limits().frames);
  EXPECT_EQ(lost, 4096 - budget.limits().frames);
  // What is left are the newest claims: the last 64 datagrams' frames.
  for (std::uint32_t s = 0; s < 256; ++s) EXPECT_EQ(streams[s]->in_flight(), s >= 192 ? 1U : 0U) << s;
  streams.clear();
  EXPECT_EQ(budget.frames(), 0U);
  EXPECT_EQ(budget.bytes(), 0U);
}

TEST(AssemblerMemory, ANewFrameBeyondTheBoundGivesUpTheFrameClaimedFirst) {
  InFlight budget(Limits{.frames = 3, .bytes = 1u << 20});
  FrameAssembler s0(budget), s1(budget);
  auto f0 = datagrams(1, 20);  // two slices
  auto f0b = datagrams(2, 20);
  ASSERT_TRUE(s0.push(f0[0]).has_value());   // claim 1: stream 0, frame 1 (filling)
  ASSERT_TRUE(s1.push(datagrams(7, 20)[0]).has_value());  // claim 2: stream 1, frame 7
  for (const auto& d : f0b) ASSERT_TRUE(s0.push(d).has_value());  // claim 3: frame 2, held behind 1
  EXPECT_TRUE(s0.has_held());
  EXPECT_EQ(s0.take_ready(), std::nullopt);

  // Stream 1's next frame makes room: stream 0's frame 1 goes, and frame 2 may leave.
  ASSERT_TRUE(s1.push(datagrams(8, 20)[0]).has_value());
  EXPECT_EQ(budget.frames(), 3U);
  EXPECT_EQ(s0.counts().frames_lost, 1U);
  EXPECT_EQ(s0.counts().slices_lost, 1U);
  auto next = s0.take_ready();
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(next->frame, 2U);
  EXPECT_EQ(next->data, frame_bytes(2, 20));
  EXPECT_EQ(budget.frames(), 2U);
  // The frame given up stays given up: its late slice is stale, in order as ever.
  EXPECT_EQ(s0.push(f0[1]), PushOutcome{PushOutcome::Dropped{DropReason::Stale}});

  // Filling frames go before held ones, the first claimed first: stream 1's frame 7.
  ASSERT_TRUE(s0.push(datagrams(3, 20)[0]).has_value());
  ASSERT_TRUE(s0.push(datagrams(4, 20)[0]).has_value());
  EXPECT_EQ(s1.counts().frames_lost, 1U);
  EXPECT_EQ(s1.oldest_gap(), (Gap{8, {1}}));
  EXPECT_EQ(budget.frames(), 3U);
}

TEST(AssemblerMemory, BytesBeyondTheBoundGiveUpOlderFramesThenTheFrameItself) {
  // Room for three 10-byte slices.
  const std::size_t slice = kP + kSliceOverhead;
  InFlight budget(Limits{.frames = 16, .bytes = 3 * slice});
  FrameAssembler a(budget);
  auto f1 = datagrams(1, 20);
  auto f2 = datagrams(2, 30);
  ASSERT_TRUE(a.push(f1[0]).has_value());
  ASSERT_TRUE(a.push(f2[0]).has_value());
  ASSERT_TRUE(a.push(f2[1]).has_value());
  EXPECT_EQ(budget.bytes(), 3 * slice);
  // Frame 2's last slice needs room: frame 1, claimed first, is given up, and frame 2 is whole.
  auto r = a.push(f2[2]);
  ASSERT_TRUE(r.has_value());
  ASSERT_TRUE(std::holds_alternative<PushOutcome::Ready>(*r));
  EXPECT_EQ(std::get<PushOutcome::Ready>(*r).frame.data, frame_bytes(2, 30));
  EXPECT_EQ(a.counts().frames_lost, 1U);
  EXPECT_EQ(budget.bytes(), 0U);
  EXPECT_EQ(budget.frames(), 0U);

  // A frame that alone outgrows the bound is given up with its fourth slice, and says why.
  auto big = datagrams(3, 50);
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(a.push(big[i]), PushOutcome{PushOutcome::Stored{}});
  EXPECT_EQ(a.push(big[3]), PushOutcome{PushOutcome::Dropped{DropReason::NoRoom}});
  EXPECT_EQ(a.counts().frames_lost, 2U);
  EXPECT_EQ(a.counts().slices_lost, 1U + 2U);  // frame 1 lacked one, frame 3 two
  EXPECT_EQ(budget.bytes(), 0U);
  EXPECT_EQ(a.push(big[4]), PushOutcome{PushOutcome::Dropped{DropReason::Stale}});
  // The stream goes on with the next frame.
  auto f4 = datagrams(4, 20);
  a.push(f4[0]);
  auto done = a.push(f4[1]);
  ASSERT_TRUE(done.has_value());
  EXPECT_TRUE(std::holds_alternative<PushOutcome::Ready>(*done));
}

// A frame's buffer is joined as its slices arrive and leaves as it is: what it reserved shows in
// the delivered frame. It never passes twice the bytes held, nor the length the frame claims when
// the stream's last frame was larger.
TEST(AssemblerMemory, AFramesBufferFollowsItsSlicesNotTheLastFrame) {
  FrameAssembler a;
  const auto deliver = [&](std::uint32_t frame, std::size_t len) {
    std::optional<AssembledFrame> out;
    for (const auto& d : datagrams(frame, len)) {
      auto r = a.push(d);
      if (r && std::holds_alternative<PushOutcome::Ready>(*r)) out = std::get<PushOutcome::Ready>(*r).frame;
    }
    EXPECT_TRUE(out.has_value()) << frame;
    return out.value_or(AssembledFrame{});
  };
  struct Case {
    std::uint32_t frame;
    std::size_t len;
    std::size_t max_capacity;
  };
  for (const Case& c : {Case{1, 95, 2 * 95}, Case{2, 4000, 2 * 4000}, Case{3, 25, 25}, Case{4, 4000, 2 * 4000}}) {
    const auto f = deliver(c.frame, c.len);
    EXPECT_EQ(f.data, frame_bytes(c.frame, c.len)) << c.frame;
    EXPECT_LE(f.data.capacity(), c.max_capacity) << c.frame;
  }
}

TEST(AssemblerMemory, ReleasedAndAbandonedFramesLetGoOfTheirSlices) {
  InFlight budget;
  FrameAssembler a(budget);
  auto f1 = datagrams(1, 30, 3);  // d0 d1 d2 p0
  ASSERT_TRUE(a.push(f1[0]).has_value());
  ASSERT_TRUE(a.push(f1[3]).has_value());
  EXPECT_EQ(budget.bytes(), 2 * (kP + kSliceOverhead));
  ASSERT_TRUE(a.push(f1[1]).has_value());  // parity rebuilds slice 2: the frame is released
  EXPECT_EQ(a.counts().frames_delivered, 1U);
  EXPECT_EQ(budget.bytes(), 0U);
  ASSERT_TRUE(a.push(datagrams(2, 30)[0]).has_value());
  EXPECT_TRUE(a.give_up(2));
  EXPECT_EQ(budget.bytes(), 0U);
  EXPECT_EQ(budget.frames(), 0U);
}

}  // namespace
}  // namespace quenlaris::proto::assembler
