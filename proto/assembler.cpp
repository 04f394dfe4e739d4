#include "proto/assembler.h"

#include <algorithm>

namespace quenlaris::proto::assembler {

bool is_newer(std::uint32_t a, std::uint32_t b) {
  const std::uint32_t d = a - b;
  return d >= 1 && d <= 0x7FFF'FFFEu;
}

// ---- Slot

bool Slot::is_complete() const { return received == header.slice_count(); }

bool Slot::try_repair(std::uint32_t group) {
  if (group >= header.parity_count()) return false;
  const auto p = parity.find(static_cast<std::uint16_t>(group));
  if (p == parity.end()) return false;
  const std::uint32_t n = header.slice_count();
  const std::uint32_t first = group * header.fec_group;
  if (first >= n) return false;
  const std::uint32_t end = std::min<std::uint32_t>(first + header.fec_group, n);
  std::optional<std::uint32_t> missing;
  for (std::uint32_t k = first; k < end; ++k) {
    if (has_data(k)) continue;
    if (missing) return false;  // two or more absent: parity cannot tell them apart
    missing = k;
  }
  if (!missing) return false;
  Bytes rebuilt = p->second;
  for (std::uint32_t k = first; k < end; ++k) {
    if (k != *missing) media::xor_into(rebuilt, data_slice(k));
  }
  rebuilt.resize(std::min<std::size_t>(header.data_len(*missing), rebuilt.size()));
  store(static_cast<std::uint16_t>(*missing), rebuilt, false);
  ++received;
  ++repaired;
  return true;
}

AssembledFrame Slot::finish() {
  AssembledFrame out;
  // A complete frame has joined every slice: nothing is left in `data` to copy.
  for (const auto& [index, d] : data) frame_bytes.insert(frame_bytes.end(), d.begin(), d.end());
  out.data = std::move(frame_bytes);
  state = SlotState::Released;
  out.frame = frame;
  out.timestamp = header.timestamp;
  out.repaired = repaired;
  out.stream = header.stream;
  out.keyframe = header.keyframe;
  clear();
  return out;
}

std::size_t Slot::cost_of(std::size_t payload) { return payload + kSliceOverhead; }

void Slot::store(std::uint16_t index, std::span<const std::uint8_t> slice, bool is_parity) {
  bytes += cost_of(slice.size());
  if (is_parity) {
    parity.emplace(index, Bytes(slice.begin(), slice.end()));
    return;
  }
  if (index != joined) {
    data.emplace(index, Bytes(slice.begin(), slice.end()));
    return;
  }
  join(slice);
  // The gap before the slices waiting may have closed.
  for (auto next = data.find(static_cast<std::uint16_t>(joined)); next != data.end();
       next = data.find(static_cast<std::uint16_t>(joined))) {
    join(next->second);
    data.erase(next);
  }
}

void Slot::join(std::span<const std::uint8_t> slice) {
  const std::size_t need = frame_bytes.size() + slice.size();
  if (need > frame_bytes.capacity()) {
    // Twice what is held, or the reserve at the first slice; never past the claimed length.
    const std::size_t ahead = frame_bytes.empty() ? reserve : 2 * frame_bytes.capacity();
    frame_bytes.reserve(std::max(need, std::min<std::size_t>(ahead, header.total_len)));
  }
  frame_bytes.insert(frame_bytes.end(), slice.begin(), slice.end());
  ++joined;
}

std::span<const std::uint8_t> Slot::data_slice(std::uint32_t index) const {
  if (index < joined)
    return std::span(frame_bytes).subspan(static_cast<std::size_t>(index) * header.payload_len, header.data_len(index));
  return data.at(static_cast<std::uint16_t>(index));
}

void Slot::clear() {
  data.clear();
  parity.clear();
  Bytes().swap(frame_bytes);
  joined = 0;
  bytes = 0;
}

// ---- the shared budget

bool InFlight::give_up_oldest(const Slot* keep) {
  FrameAssembler* owner = nullptr;
  Slot* victim = nullptr;
  for (FrameAssembler* member : members_) {
    for (Slot& s : member->slots_) {
      if (!s.in_flight() || &s == keep) continue;
      // A filling frame goes before any held one: held frames wait for an older filling frame,
      // and giving that one up lets them go out.
      const bool better = !victim ||
                          (s.state == SlotState::Filling && victim->state == SlotState::Held) ||
                          (s.state == victim->state && s.claim < victim->claim);
      if (better) {
        victim = &s;
        owner = member;
      }
    }
  }
  if (!victim) return false;
  owner->abandon(*victim);
  return true;
}

// ---- FrameAssembler

FrameAssembler::FrameAssembler() : own_(std::make_unique<InFlight>()), shared_(own_.get()) {
  shared_->members_.push_back(this);
}

FrameAssembler::FrameAssembler(InFlight& shared) : shared_(&shared) { shared_->members_.push_back(this); }

FrameAssembler::~FrameAssembler() {
  for (Slot& s : slots_) {
    if (s.in_flight()) --shared_->frames_;
    shared_->bytes_ -= s.bytes;
  }
  std::erase(shared_->members_, this);
}

std::size_t FrameAssembler::in_flight() const {
  return static_cast<std::size_t>(std::count_if(slots_.begin(), slots_.end(), [](const Slot& s) { return s.in_flight(); }));
}

bool FrameAssembler::older_filling_than(std::uint32_t frame) const {
  return std::any_of(slots_.begin(), slots_.end(),
                     [&](const Slot& s) { return s.state == SlotState::Filling && is_older(s.frame, frame); });
}

void FrameAssembler::settle(std::uint32_t frame) {
  if (!last_settled_ || is_newer(frame, *last_settled_)) last_settled_ = frame;
}

AssembledFrame FrameAssembler::release(Slot& slot) {
  // Every older frame is settled by now (released, given up, or never seen): the unseen ones
  // are lost frames the stream would otherwise skip without a word.
  if (last_settled_ && is_newer(slot.frame, *last_settled_)) counts_.frames_lost += slot.frame - *last_settled_ - 1;
  settle(slot.frame);
  // A held frame older than a given-up one may still go out; last_released never moves back.
  if (!last_released_ || is_newer(slot.frame, *last_released_)) last_released_ = slot.frame;
  ++counts_.frames_delivered;
  --shared_->frames_;
  shared_->bytes_ -= slot.bytes;
  auto out = slot.finish();
  last_size_ = out.data.size();
  return out;
}

void FrameAssembler::abandon(Slot& slot) {
  ++counts_.frames_lost;
  settle(slot.frame);
  counts_.slices_lost += slot.header.slice_count() - slot.received;
  slot.state = SlotState::Released;
  --shared_->frames_;
  shared_->bytes_ -= slot.bytes;
  slot.clear();
}

void FrameAssembler::claim(Slot& slot, const MediaHeader& header) {
  // A frame more than the link keeps in flight: the one claimed first makes way.
  while (shared_->frames_ >= shared_->limits_.frames && shared_->give_up_oldest(&slot)) {
  }
  slot.state = SlotState::Filling;
  slot.frame = header.frame;
  slot.header = header;
  slot.received = 0;
  slot.repaired = 0;
  slot.clear();
  slot.reserve = std::min(last_size_, kReserveCap);
  slot.claim = shared_->claims_++;
  ++shared_->frames_;
}

bool FrameAssembler::make_room(const Slot& slot, std::size_t cost) {
  while (shared_->bytes_ + cost > shared_->limits_.bytes) {
    if (!shared_->give_up_oldest(&slot)) return false;
  }
  return true;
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
  bool fresh = slot.state == SlotState::Empty;
  if (slot.state != SlotState::Empty) {
    if (is_newer(h.frame, slot.frame)) {
      if (slot.in_flight()) abandon(slot);
      fresh = true;
    } else if (h.frame != slot.frame || slot.state != SlotState::Filling) {
      return drop(DropReason::Stale);
    }
  }
  if (fresh) claim(slot, h);
  if (!newest_ || is_newer(h.frame, *newest_)) newest_ = h.frame;

  const std::span<const std::uint8_t> payload = datagram.subspan(media::kHeaderLen);
  const std::uint32_t i = h.index;
  const MediaHeader& geometry = slot.header;
  const bool parity = h.kind == media::kKindParity;
  if (h.kind == media::kKindData) {
    if (i >= geometry.slice_count()) return drop(DropReason::OutOfRange);
    if (payload.size() != geometry.data_len(i)) return drop(DropReason::BadLength);
    if (slot.has_data(h.index)) return drop(DropReason::Duplicate);
  } else if (parity) {
    if (i >= geometry.parity_count()) return drop(DropReason::OutOfRange);
    if (payload.size() != geometry.parity_len(i)) return drop(DropReason::BadLength);
    if (slot.parity.contains(h.index)) return drop(DropReason::Duplicate);
  } else {
    return drop(DropReason::OutOfRange);
  }
  if (!make_room(slot, Slot::cost_of(payload.size()))) {
    // This frame alone holds more than the link keeps in flight: no sender of ours makes one.
    abandon(slot);
    return drop(DropReason::NoRoom);
  }
  const std::size_t before = slot.bytes;
  slot.store(h.index, payload, parity);
  ++counts_.slices_received;
  if (!parity) ++slot.received;
  // A rebuilt slice is counted like a received one; it may pass the bound by that one slice,
  // which the next slice stored makes room for again.
  if (geometry.fec_group != 0 && !slot.is_complete() && slot.try_repair(parity ? i : i / geometry.fec_group))
    ++counts_.slices_recovered;
  shared_->bytes_ += slot.bytes - before;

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
  const std::uint32_t n = chosen->header.slice_count();
  gap.missing.reserve(n - chosen->received);
  auto present = chosen->data.begin();
  for (std::uint32_t i = chosen->joined; i < n; ++i) {
    if (present != chosen->data.end() && present->first == i) {
      ++present;
    } else {
      gap.missing.push_back(static_cast<std::uint16_t>(i));
    }
  }
  return gap;
}

}  // namespace quenlaris::proto::assembler
