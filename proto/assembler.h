// Receiving side of one video stream: files slices by frame, repairs with parity and releases
// complete frames strictly in frame order. No clock, no I/O; owned by one task.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <utility>
#include <variant>
#include <vector>

#include "proto/media.h"

namespace quenlaris::proto::assembler {

using media::Bytes;
using media::MediaError;
using media::MediaHeader;

inline constexpr std::size_t kSlots = 16;

// Frame numbers live on the 32-bit circle; numbers exactly half a circle apart are not comparable.
bool is_newer(std::uint32_t a, std::uint32_t b);
inline bool is_older(std::uint32_t a, std::uint32_t b) { return is_newer(b, a); }

enum class SlotState : std::uint8_t { Empty = 0, Filling = 1, Held = 2, Released = 3 };

struct AssembledFrame {
  Bytes data;
  std::uint32_t frame = 0;
  std::uint32_t timestamp = 0;
  std::uint32_t repaired = 0;
  std::uint8_t stream = 0;
  std::uint8_t keyframe = 0;  // as received; test the lowest bit
  bool operator==(const AssembledFrame&) const = default;
};

enum class DropReason : std::uint8_t { Stale = 0, Duplicate = 1, OutOfRange = 2, BadLength = 3 };

namespace push_outcomes {
struct Stored { bool operator==(const Stored&) const = default; };
struct Ready {
  AssembledFrame frame;
  bool operator==(const Ready&) const = default;
};
struct Held { bool operator==(const Held&) const = default; };
struct Dropped {
  DropReason reason = DropReason::Stale;
  bool operator==(const Dropped&) const = default;
};
}  // namespace push_outcomes

struct PushOutcome : std::variant<push_outcomes::Stored, push_outcomes::Ready, push_outcomes::Held,
                                  push_outcomes::Dropped> {
  using Stored = push_outcomes::Stored;
  using Ready = push_outcomes::Ready;
  using Held = push_outcomes::Held;
  using Dropped = push_outcomes::Dropped;
  using variant::variant;
  bool operator==(const PushOutcome&) const = default;
};

struct Slot {
  SlotState state = SlotState::Empty;
  std::uint32_t frame = 0;
  MediaHeader header;  // of the datagram that claimed the slot: fixes P, G and L
  std::vector<std::optional<Bytes>> data;
  std::vector<std::optional<Bytes>> parity;
  std::uint32_t received = 0;
  std::uint32_t repaired = 0;

  bool is_complete() const;
  // Rebuilds the one missing data slice of group j from its parity; true when it did.
  bool try_repair(std::uint32_t group);
  // Joins the data slices, marks the slot Released.
  AssembledFrame finish();
};

struct AssemblerCounts {
  std::uint64_t frames_delivered = 0;
  std::uint64_t frames_lost = 0;
  std::uint64_t slices_received = 0;
  std::uint64_t slices_recovered = 0;
  std::uint64_t slices_lost = 0;
  std::uint64_t discarded = 0;
  bool operator==(const AssemblerCounts&) const = default;
};

struct Gap {
  std::uint32_t frame = 0;
  std::vector<std::uint16_t> missing;  // data-slice indices, ascending
  bool operator==(const Gap&) const = default;
};

class FrameAssembler {
 public:
  std::expected<PushOutcome, MediaError> push(std::span<const std::uint8_t> datagram);
  // The oldest held frame once no older frame is filling.
  std::optional<AssembledFrame> take_ready();
  bool has_held() const;
  // Abandons frame f and every older filling frame; false when no filling slot holds f.
  bool give_up(std::uint32_t frame);
  std::optional<Gap> oldest_gap() const;

  const AssemblerCounts& counts() const { return counts_; }
  std::optional<std::uint32_t> newest() const { return newest_; }
  std::optional<std::uint32_t> last_released() const { return last_released_; }

 private:
  bool older_filling_than(std::uint32_t frame) const;
  AssembledFrame release(Slot& slot);
  void abandon(Slot& slot);

  std::array<Slot, kSlots> slots_{};
  std::optional<std::uint32_t> newest_;
  std::optional<std::uint32_t> last_released_;
  AssemblerCounts counts_;
};

}  // namespace quenlaris::proto::assembler
