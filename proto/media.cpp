#include "proto/media.h"

#include <algorithm>
#include <cstring>

namespace quenlaris::proto::media {
namespace {

std::uint16_t le16(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8));
}
std::uint32_t le32(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint32_t>(b[at]) | (static_cast<std::uint32_t>(b[at + 1]) << 8) |
         (static_cast<std::uint32_t>(b[at + 2]) << 16) | (static_cast<std::uint32_t>(b[at + 3]) << 24);
}
void put16(std::uint8_t* out, std::uint16_t v) {
  out[0] = static_cast<std::uint8_t>(v);
  out[1] = static_cast<std::uint8_t>(v >> 8);
}
void put32(std::uint8_t* out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// max(1, ceil(total / payload)), without overflow; payload must not be 0.
std::uint64_t slices_for(std::uint64_t total, std::uint64_t payload) {
  return std::max<std::uint64_t>(1, total / payload + (total % payload != 0 ? 1 : 0));
}

std::expected<std::uint16_t, MediaError> payload_for_budget(std::uint64_t budget) {
  if (budget <= kHeaderLen) return std::unexpected(MediaError::budget_too_small(budget));
  return static_cast<std::uint16_t>(std::min<std::uint64_t>(budget - kHeaderLen, 65'535));
}

}  // namespace

std::string to_string(const MediaError& error) {
  const std::string v = std::to_string(error.value);
  switch (error.kind) {
    case MediaError::Kind::TooShort:
      return "datagrama de " + v + " bytes, la cabecera necesita " + std::to_string(kHeaderLen);
    case MediaError::Kind::UnknownKind: return "tipo de paquete desconocido: " + v;
    case MediaError::Kind::EmptyPayload: return "payload_len no puede ser cero";
    case MediaError::Kind::TooManySlices:
      return "el fotograma no cabe: " + v + " trozos, máximo " + std::to_string(kMaxSlices);
    case MediaError::Kind::BudgetTooSmall:
      return "presupuesto de datagrama de " + v + " bytes, insuficiente para cabecera más datos";
  }
  return "error de datagrama";
}

std::expected<MediaHeader, MediaError> MediaHeader::decode(std::span<const std::uint8_t> d) {
  if (d.size() < kHeaderLen) return std::unexpected(MediaError::too_short(d.size()));
  MediaHeader h;
  h.kind = d[0];
  h.keyframe = d[1];
  h.stream = d[2];
  h.fec_group = d[3];
  h.frame = le32(d, 4);
  h.index = le16(d, 8);
  h.payload_len = le16(d, 10);
  h.timestamp = le32(d, 12);
  h.total_len = le32(d, 16);
  if (h.kind > kKindReserved) return std::unexpected(MediaError::unknown_kind(h.kind));
  if (h.payload_len == 0) return std::unexpected(MediaError::empty_payload());
  const std::uint64_t n = slices_for(h.total_len, h.payload_len);
  if (n > kMaxSlices) return std::unexpected(MediaError::too_many_slices(static_cast<std::uint32_t>(n)));
  return h;
}

std::uint32_t MediaHeader::slice_count() const {
  return static_cast<std::uint32_t>(slices_for(total_len, payload_len));
}

std::uint32_t MediaHeader::parity_count() const {
  if (fec_group == 0) return 0;
  return static_cast<std::uint32_t>(slices_for(slice_count(), fec_group));
}

std::uint32_t MediaHeader::data_len(std::uint32_t i) const {
  const std::uint64_t start = static_cast<std::uint64_t>(i) * payload_len;
  if (start >= total_len) return 0;
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(payload_len, total_len - start));
}

std::uint32_t MediaHeader::parity_len(std::uint32_t j) const {
  return data_len(static_cast<std::uint32_t>(std::min<std::uint64_t>(static_cast<std::uint64_t>(j) * fec_group,
                                                                     0xFFFF'FFFFu)));
}

Bytes pack(const MediaHeader& h, std::span<const std::uint8_t> slice) {
  Bytes out(kHeaderLen + slice.size());
  out[0] = h.kind;
  out[1] = h.keyframe;
  out[2] = h.stream;
  out[3] = h.fec_group;
  put32(&out[4], h.frame);
  put16(&out[8], h.index);
  put16(&out[10], h.payload_len);
  put32(&out[12], h.timestamp);
  put32(&out[16], h.total_len);
  std::copy(slice.begin(), slice.end(), out.begin() + kHeaderLen);
  return out;
}

void xor_into(std::span<std::uint8_t> dst, std::span<const std::uint8_t> src) {
  const std::size_t n = std::min(dst.size(), src.size());
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {  // a word at a time; memcpy keeps it free of alignment assumptions
    std::uint64_t a;
    std::uint64_t b;
    std::memcpy(&a, dst.data() + i, 8);
    std::memcpy(&b, src.data() + i, 8);
    a ^= b;
    std::memcpy(dst.data() + i, &a, 8);
  }
  for (; i < n; ++i) dst[i] ^= src[i];
}

std::expected<FrameSlicer, MediaError> FrameSlicer::create(std::uint64_t budget) {
  auto p = payload_for_budget(budget);
  if (!p) return std::unexpected(p.error());
  return FrameSlicer(*p);
}

std::expected<void, MediaError> FrameSlicer::set_datagram_len(std::uint64_t budget) {
  auto p = payload_for_budget(budget);
  if (!p) return std::unexpected(p.error());
  payload_len_ = *p;
  return {};
}

std::expected<std::vector<Bytes>, MediaError> FrameSlicer::slice(std::span<const std::uint8_t> frame,
                                                                 std::uint32_t frame_number, std::uint8_t stream,
                                                                 bool keyframe, std::uint32_t timestamp) {
  const std::uint64_t total = frame.size();
  if (total > 0xFFFF'FFFFu) return std::unexpected(MediaError::too_many_slices(0xFFFF'FFFFu));
  const std::uint64_t n = slices_for(total, payload_len_);
  if (n > kMaxSlices) return std::unexpected(MediaError::too_many_slices(static_cast<std::uint32_t>(n)));

  MediaHeader h;
  h.keyframe = keyframe ? 1 : 0;
  h.stream = stream;
  h.fec_group = fec_group_;
  h.frame = frame_number;
  h.payload_len = payload_len_;
  h.timestamp = timestamp;
  h.total_len = static_cast<std::uint32_t>(total);

  const auto slice_of = [&](std::uint32_t i) {
    const std::size_t start = std::min<std::size_t>(static_cast<std::size_t>(i) * payload_len_, frame.size());
    return frame.subspan(start, h.data_len(i));
  };

  std::vector<Bytes> out;
  out.reserve(n + h.parity_count());
  h.kind = kKindData;
  for (std::uint32_t i = 0; i < n; ++i) {
    h.index = static_cast<std::uint16_t>(i);
    out.push_back(pack(h, slice_of(i)));
  }
  if (fec_group_ != 0) {
    h.kind = kKindParity;
    const std::uint32_t groups = h.parity_count();
    for (std::uint32_t j = 0; j < groups; ++j) {
      scratch_.assign(h.parity_len(j), 0);
      const std::uint32_t first = j * fec_group_;
      const std::uint32_t end = std::min<std::uint32_t>(first + fec_group_, static_cast<std::uint32_t>(n));
      for (std::uint32_t k = first; k < end; ++k) xor_into(scratch_, slice_of(k));
      h.index = static_cast<std::uint16_t>(j);
      out.push_back(pack(h, scratch_));
    }
  }
  return out;
}

}  // namespace quenlaris::proto::media
