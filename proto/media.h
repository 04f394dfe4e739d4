// The plaintext of one video datagram: a 20-byte header and one slice of an encoded frame,
// cut from the frame by FrameSlicer, with XOR parity slices that rebuild one lost slice per group.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

namespace quenlaris::proto::media {

using Bytes = std::vector<std::uint8_t>;

inline constexpr std::size_t kHeaderLen = 20;
inline constexpr std::uint32_t kMaxSlices = 65'535;

inline constexpr std::uint8_t kKindData = 0;
inline constexpr std::uint8_t kKindParity = 1;
inline constexpr std::uint8_t kKindReserved = 2;  // passes the header check, never sent, refused by the assembler

struct MediaError {
  enum class Kind : std::uint8_t { TooShort, UnknownKind, EmptyPayload, TooManySlices, BudgetTooSmall };
  Kind kind = Kind::TooShort;
  // TooShort: datagram length; UnknownKind: the kind byte; TooManySlices: slice count;
  // BudgetTooSmall: the datagram budget; EmptyPayload: 0.
  std::uint64_t value = 0;

  static MediaError too_short(std::uint64_t length) { return {Kind::TooShort, length}; }
  static MediaError unknown_kind(std::uint8_t kind) { return {Kind::UnknownKind, kind}; }
  static MediaError empty_payload() { return {Kind::EmptyPayload, 0}; }
  static MediaError too_many_slices(std::uint32_t count) { return {Kind::TooManySlices, count}; }
  static MediaError budget_too_small(std::uint64_t budget) { return {Kind::BudgetTooSmall, budget}; }
  bool operator==(const MediaError&) const = default;
};

std::string to_string(const MediaError& error);

// Every datagram of one frame repeats keyframe, stream, fec_group, frame, payload_len, timestamp
// and total_len; only kind, index and the payload differ. Little-endian on the wire.
struct MediaHeader {
  std::uint8_t kind = kKindData;
  std::uint8_t keyframe = 0;
  std::uint8_t stream = 0;
  std::uint8_t fec_group = 0;     // parity group size G; 0: no parity
  std::uint32_t frame = 0;        // per stream, wrapping
  std::uint16_t index = 0;        // data slice index, or parity group index
  std::uint16_t payload_len = 0;  // nominal slice size P, never 0
  std::uint32_t timestamp = 0;
  std::uint32_t total_len = 0;  // L, the whole encoded frame

  // Checks length, kind, payload_len and slice count in that order; the payload is not looked at.
  static std::expected<MediaHeader, MediaError> decode(std::span<const std::uint8_t> datagram);

  // n = max(1, ceil(L / P)). Needs payload_len != 0.
  std::uint32_t slice_count() const;
  // 0 when G = 0, else ceil(n / G). Needs payload_len != 0.
  std::uint32_t parity_count() const;
  // Payload length of data slice i: min(P, L - i*P), 0 past the end.
  std::uint32_t data_len(std::uint32_t i) const;
  // Payload length of parity slice j: that of the group's first data slice.
  std::uint32_t parity_len(std::uint32_t j) const;

  bool operator==(const MediaHeader&) const = default;
};

// The header in wire layout followed by the slice.
Bytes pack(const MediaHeader& header, std::span<const std::uint8_t> slice);

class FrameSlicer {
 public:
  // P = min(budget - 20, 65535); BudgetTooSmall when the budget is 20 or less.
  static std::expected<FrameSlicer, MediaError> create(std::uint64_t budget);

  // Same rule as create; keeps G; on error nothing changes.
  std::expected<void, MediaError> set_datagram_len(std::uint64_t budget);
  void set_fec_group(std::uint8_t group) { fec_group_ = group; }

  std::uint16_t payload_len() const { return payload_len_; }
  std::uint8_t fec_group() const { return fec_group_; }

  // Data datagrams in index order, then parity datagrams in group order.
  std::expected<std::vector<Bytes>, MediaError> slice(std::span<const std::uint8_t> frame, std::uint32_t frame_number,
                                                      std::uint8_t stream, bool keyframe, std::uint32_t timestamp);

 private:
  explicit FrameSlicer(std::uint16_t payload_len) : payload_len_(payload_len) {}
  Bytes scratch_;
  std::uint16_t payload_len_;
  std::uint8_t fec_group_ = 0;
};

// XORs src into dst over the shorter of the two lengths.
void xor_into(std::span<std::uint8_t> dst, std::span<const std::uint8_t> src);

}  // namespace quenlaris::proto::media
