#include "proto/assembler.h"

#include <algorithm>

namespace quenlaris::proto::assembler {

bool is_newer(std::uint32_t a, std::uint32_t b) {
  const std::uint32_t d = a - b;
  return d >= 1 && d <= 0x7FFF'FFFEu;
}

bool Slot::is_complete() const { return received == header.slice_count(); }

bool Slot::try_repair(std::uint32_t group) {
  if (group >= parity.size() || !parity[group]) return false;
  const std::uint32_t n = header.slice_count();
  const std::uint32_t first = group * header.fec_group;
  if (first >= n) return false;
  const std::uint32_t end = std::min<std::uint32_t>(first + header.fec_group, n);
  std::optional<std::uint32_t> missing;
  for (std::uint32_t k = first; k < end; ++k) {
    if (data[k]) continue;
    if (missing) return false;  // two or more absent: parity cannot tell them apart
    missing = k;
  }
  if (!missing) return false;
  Bytes rebuilt = *parity[group];
  for (std::uint32_t k = first; k < end; ++k) {
    if (data[k]) media::xor_into(rebuilt, *data[k]);
  }
  rebuilt.resize(std::min<std::size_t>(header.data_len(*missing), rebuilt.size()));
  data[*missing] = std::move(rebuilt);
  ++received;
  ++repaired;
  return true;
}

AssembledFrame Slot::finish() {
  AssembledFrame out;
  std::size_t total = 0;
  for (const auto& d : data) total += d ? d->size() : 0;
  out.data.reserve(total);
  for (const auto& d : data) {
    if (d) out.data.insert(out.data.end(), d->begin(), d->end());
  }
  state = SlotState::Released;
  out.frame = frame;
  out.timestamp = header.timestamp;
  out.repaired = repaired;
  out.stream = header.stream;
  out.keyframe = header.keyframe;
  return out;
}

bool FrameAssembler::older_filling_than(std::uint32_t frame) const {
  return std::any_of(slots_.begin(), slots_.end(),
                     [&](const Slot& s) { return s.state == SlotState::Filling && is_older(s.frame, frame); });
}

AssembledFrame FrameAssembler::release(Slot& slot) {
  // A held frame older than a given-up one may still go out; last_released never moves back.
  if (!last_released_ || is_newer(slot.frame, *last_released_)) last_released_ = slot.frame;
  ++counts_.frames_delivered;
  return slot.finish();
}

void FrameAssembler::abandon(Slot& slot) {
  ++counts_.frames_lost;
  counts_.slices_lost += slot.header.slice_count() - slot.received;
  slot.state = SlotState::Released;
}

std::expected<PushOutcome, MediaError> FrameAssembler::push(std::span<const std::uint8_t> datagram) {
  auto decoded = MediaHeader::decode(datagram);
  if (!decoded) return std::unexpected(decoded.error());
  const MediaHeader& h = *decoded;
  const auto drop = [this](DropReason reason) {
    ++counts_.discarded;
    return PushOutcome{PushOutcome::Dropped{reason}};
  };

  if (last_released_ && !is_newer(h.frame, *last_released_)) return drop(DropReason::Stale);

  Slot& slot = slots_[h.frame % kSlots];
  bool claim = slot.state == SlotState::Empty;
  if (slot.state != SlotState::Empty) {
    if (is_newer(h.frame, slot.frame)) {
      if (slot.state == SlotState::Filling || slot.state == SlotState::Held) abandon(slot);
      claim = true;
    } else if (h.frame != slot.frame || slot.state != SlotState::Filling) {
      return drop(DropReason::Stale);
    }
  }
  if (claim) {
    slot.state = SlotState::Filling;
    slot.frame = h.frame;
    slot.header = h;
    slot.received = 0;
    slot.repaired = 0;
    slot.data.assign(h.slice_count(), std::nullopt);
    slot.parity.assign(h.parity_count(), std::nullopt);
  }
  if (!newest_ || is_newer(h.frame, *newest_)) newest_ = h.frame;

  const std::span<const std::uint8_t> payload = datagram.subspan(media::kHeaderLen);
  const std::uint32_t i = h.index;
  const MediaHeader& geometry = slot.header;
  if (h.kind == media::kKindData) {
    if (i >= slot.data.size()) return drop(DropReason::OutOfRange);
    if (payload.size() != geometry.data_len(i)) return drop(DropReason::BadLength);
    if (slot.data[i]) return drop(DropReason::Duplicate);
    slot.data[i] = Bytes(payload.begin(), payload.end());
    ++slot.received;
    ++counts_.slices_received;
    if (geometry.fec_group != 0 && !slot.is_complete() && slot.try_repair(i / geometry.fec_group)) {
      ++counts_.slices_recovered;
    }
  } else if (h.kind == media::kKindParity) {
    if (i >= slot.parity.size()) return drop(DropReason::OutOfRange);
    if (payload.size() != geometry.parity_len(i)) return drop(DropReason::BadLength);
    if (slot.parity[i]) return drop(DropReason::Duplicate);
    slot.parity[i] = Bytes(payload.begin(), payload.end());
    ++counts_.slices_received;
    if (!slot.is_complete() && slot.try_repair(i)) ++counts_.slices_recovered;
  } else {
    return drop(DropReason::OutOfRange);
  }

  if (!slot.is_complete()) return PushOutcome{PushOutcome::Stored{}};
  if (older_filling_than(slot.frame)) {
    slot.state = SlotState::Held;
    return PushOutcome{PushOutcome::Held{}};
  }
  // An older frame can still be held when the frame it waited for lost its slot to a newer one.
  // Releasing this frame first would put the stream out of order, so the held one goes first and
  // this one waits for the take_ready that follows every Ready.
  if (has_held()) {
    slot.state = SlotState::Held;
    if (auto first = take_ready()) return PushOutcome{PushOutcome::Ready{std::move(*first)}};
  }
  return PushOutcome{PushOutcome::Ready{release(slot)}};
}

std::optional<AssembledFrame> FrameAssembler::take_ready() {
  Slot* chosen = nullptr;
  for (auto& s : slots_) {
    if (s.state == SlotState::Held && (!chosen || is_older(s.frame, chosen->frame))) chosen = &s;
  }
  if (!chosen || older_filling_than(chosen->frame)) return std::nullopt;
  return release(*chosen);
}

bool FrameAssembler::has_held() const {
  return std::any_of(slots_.begin(), slots_.end(), [](const Slot& s) { return s.state == SlotState::Held; });
}

bool FrameAssembler::give_up(std::uint32_t frame) {
  const bool filling = std::any_of(slots_.begin(), slots_.end(), [&](const Slot& s) {
    return s.state == SlotState::Filling && s.frame == frame;
  });
  if (!filling) return false;
  for (auto& s : slots_) {
    if (s.state == SlotState::Filling && !is_newer(s.frame, frame)) abandon(s);
  }
  if (!last_released_ || is_newer(frame, *last_released_)) last_released_ = frame;
  return true;
}

std::optional<Gap> FrameAssembler::oldest_gap() const {
  const Slot* chosen = nullptr;
  for (const auto& s : slots_) {
    if (s.state == SlotState::Filling && !s.is_complete() && (!chosen || is_older(s.frame, chosen->frame))) {
      chosen = &s;
    }
  }
  if (!chosen) return std::nullopt;
  Gap gap{chosen->frame, {}};
  for (std::size_t i = 0; i < chosen->data.size(); ++i) {
    if (!chosen->data[i]) gap.missing.push_back(static_cast<std::uint16_t>(i));
  }
  return gap;
}

}  // namespace quenlaris::proto::assembler
