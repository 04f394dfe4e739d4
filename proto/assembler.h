// Receiving side of one video stream: files slices by frame, repairs with parity and releases
// complete frames strictly in frame order. No clock, no I/O; owned by one task.
//
// Memory follows what has arrived, never what a header claims: a frame's slot holds only the
// slices received, and the assemblers of one link share an `InFlight` budget of frames and bytes.
// Beyond it the frame claimed first is given up, so a host announcing huge frames on every stream
// costs a viewer a bounded amount.
//
// Slices that arrive in order are joined into the frame's buffer at once, so a whole frame leaves
// without being copied again; only slices ahead of a gap wait on their own. The buffer grows at
// most to twice what it holds, or to the size of the stream's last delivered frame (at most
// kReserveCap, never beyond what the header claims): with the frame bound, a few MiB over the
// bytes counted.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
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

// NoRoom: the frame alone outgrew the bytes a link keeps for frames in flight; it was given up.
enum class DropReason : std::uint8_t { Stale = 0, Duplicate = 1, OutOfRange = 2, BadLength = 3, NoRoom = 4 };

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

// What one stored slice is counted for against the bytes in flight: its payload plus the
// bookkeeping around it (map node, allocation headers), so that floods of tiny slices count too.
inline constexpr std::size_t kSliceOverhead = 128;
// The most a frame's buffer reserves ahead of its slices, from its stream's last delivered frame.
inline constexpr std::size_t kReserveCap = 256 * 1024;

struct Slot {
  SlotState state = SlotState::Empty;
  std::uint32_t frame = 0;
  MediaHeader header;  // of the datagram that claimed the slot: fixes P, G and L
  // Only the slices that arrived (or were rebuilt): data slices 0 to joined-1 one after the other
  // in `frame_bytes`, later ones by index until the gap before them closes. Nothing is sized from the
  // header.
  Bytes frame_bytes;
  std::uint32_t joined = 0;
  std::size_t reserve = 0;  // what frame_bytes may reserve at its first slice
  std::map<std::uint16_t, Bytes> data;
  std::map<std::uint16_t, Bytes> parity;  // by group
  std::uint32_t received = 0;
  std::uint32_t repaired = 0;
  std::uint64_t claim = 0;  // order of the claim among all claims on the shared budget
  std::size_t bytes = 0;    // counted against the budget for the slices held

  bool is_complete() const;
  bool in_flight() const { return state == SlotState::Filling || state == SlotState::Held; }
  // Rebuilds the one missing data slice of group j from its parity; true when it did.
  bool try_repair(std::uint32_t group);
  // Joins the data slices, marks the slot Released and lets go of its slices.
  AssembledFrame finish();
  // Keeps a slice, counting it in `bytes`.
  void store(std::uint16_t index, std::span<const std::uint8_t> slice, bool is_parity);
  bool has_data(std::uint32_t index) const { return index < joined || data.contains(static_cast<std::uint16_t>(index)); }
  // A data slice held; has_data(index) must be true.
  std::span<const std::uint8_t> data_slice(std::uint32_t index) const;
  // Appends the next data slice to frame_bytes.
  void join(std::span<const std::uint8_t> slice);
  // Lets go of every slice held.
  void clear();
  static std::size_t cost_of(std::size_t payload);
};

// Bounds shared by the assemblers of one link (one per stream; each stream also has only its 16
// slots). Generous for a real host: a 4K key frame fits the send buffer of 4 MiB, and a stream
// rarely has more than a few frames between first datagram and release.
struct Limits {
  std::size_t frames = 64;          // frames filling or held, over all streams
  std::size_t bytes = 64u << 20;    // their slices, each counted with kSliceOverhead
};

class FrameAssembler;

// The frames in flight of a group of assemblers, and what they may hold together. Outlives them.
class InFlight {
 public:
  explicit InFlight(Limits limits = {}) : limits_(limits) {}
  InFlight(const InFlight&) = delete;
  InFlight& operator=(const InFlight&) = delete;

  const Limits& limits() const { return limits_; }
  std::size_t frames() const { return frames_; }
  std::size_t bytes() const { return bytes_; }

 private:
  friend class FrameAssembler;
  // Gives up the frame claimed first among the members' filling frames (held ones when none
  // fills), never `keep`; false when there is nothing else to give up.
  bool give_up_oldest(const Slot* keep);

  Limits limits_;
  std::vector<FrameAssembler*> members_;
  std::size_t frames_ = 0;
  std::size_t bytes_ = 0;
  std::uint64_t claims_ = 0;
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
  // On its own, with the default limits.
  FrameAssembler();
  // One of the assemblers sharing `shared`, which must outlive it.
  explicit FrameAssembler(InFlight& shared);
  ~FrameAssembler();
  FrameAssembler(const FrameAssembler&) = delete;
  FrameAssembler& operator=(const FrameAssembler&) = delete;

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
  // Frames filling or held in this assembler.
  std::size_t in_flight() const;
  const InFlight& shared() const { return *shared_; }

 private:
  friend class InFlight;
  bool older_filling_than(std::uint32_t frame) const;
  AssembledFrame release(Slot& slot);
  void abandon(Slot& slot);
  void claim(Slot& slot, const MediaHeader& header);
  // Counts `cost` more bytes for `slot`, giving up older frames first; false when even alone the
  // slot's frame would not fit.
  bool make_room(const Slot& slot, std::size_t cost);

  std::unique_ptr<InFlight> own_;  // when not shared
  InFlight* shared_;
  std::array<Slot, kSlots> slots_{};
  std::optional<std::uint32_t> newest_;
  std::optional<std::uint32_t> last_released_;
  // The newest frame released or given up: numbers between it and a frame released later never
  // sent a datagram that arrived, and count as lost too.
  std::optional<std::uint32_t> last_settled_;
  std::size_t last_size_ = 0;  // of the last frame delivered: what the next one reserves
  void settle(std::uint32_t frame);
  AssemblerCounts counts_;
};

}  // namespace quenlaris::proto::assembler
