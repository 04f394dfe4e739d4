// Frame assembler driven by a script of operations: raw datagrams, whole or partial sliced
// frames, give-ups and releases. Frames must leave in increasing order and, when only the
// slicer's datagrams were pushed, with exactly the bytes that were sliced. A second assembler
// shares tight bounds with the first and takes raw datagrams too, so frames are also given up
// to make room; frames and bytes in flight must stay as counted and within the bounds.
#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>
#include <span>
#include <vector>

#include "proto/assembler.h"
#include "proto/media.h"

namespace {

using namespace quenlaris::proto;

class Script {
 public:
  explicit Script(std::span<const std::uint8_t> in) : in_(in) {}
  bool done() const { return pos_ >= in_.size(); }
  std::uint8_t byte() { return done() ? 0 : in_[pos_++]; }
  std::uint32_t u32() {
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= static_cast<std::uint32_t>(byte()) << (8 * i);
    return v;
  }
  std::span<const std::uint8_t> take(std::size_t n) {
    n = std::min(n, in_.size() - pos_);
    auto out = in_.subspan(pos_, n);
    pos_ += n;
    return out;
  }

 private:
  std::span<const std::uint8_t> in_;
  std::size_t pos_ = 0;
};

struct Sliced {
  media::Bytes bytes;
  std::uint8_t group;
};

struct Checker {
  std::optional<std::uint32_t> last;
  std::map<std::uint32_t, Sliced> sliced;
  bool raw_seen = false;

  void delivered(const assembler::AssembledFrame& f) {
    if (last && !assembler::is_newer(f.frame, *last)) std::abort();
    last = f.frame;
    if (!raw_seen) {
      auto it = sliced.find(f.frame);
      if (it == sliced.end() || it->second.bytes != f.data) std::abort();
    }
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Script script({data, size});
  constexpr assembler::Limits limits{.frames = 6, .bytes = 4096};
  assembler::InFlight budget(limits);
  assembler::FrameAssembler a(budget);
  assembler::FrameAssembler other(budget);
  Checker checker;
  auto slicer = *media::FrameSlicer::create(media::kHeaderLen + 16);
  std::uint32_t base = script.u32();

  // As the video reader does: drain held frames after every Ready and every give-up.
  const auto drain = [&] {
    while (auto f = a.take_ready()) checker.delivered(*f);
  };
  const auto push = [&](std::span<const std::uint8_t> d) {
    auto r = a.push(d);
    if (!r) return;
    if (auto* ready = std::get_if<assembler::PushOutcome::Ready>(&*r)) {
      checker.delivered(ready->frame);
      if (script.byte() & 1) drain();  // sometimes late, as a busy owner might be
    }
  };
  // One stored slice may pass the byte bound until the next one makes room.
  const auto check_budget = [&] {
    if (budget.frames() != a.in_flight() + other.in_flight() || budget.frames() > limits.frames) std::abort();
    if (budget.bytes() > limits.bytes + 2 * (0xFFFF + assembler::kSliceOverhead)) std::abort();
  };
  while (!script.done()) {
    check_budget();
    switch (script.byte() % 6) {
      case 0: {  // a raw datagram
        checker.raw_seen = true;
        push(script.take(script.byte()));
        break;
      }
      case 1: {  // a sliced frame, some datagrams dropped, in a shuffled order
        const std::uint32_t frame = base + (script.byte() % 40);
        std::uint8_t group = script.byte() % 5;
        media::Bytes bytes(script.byte());
        for (auto& b : bytes) b = script.byte();
        // A sender slices a frame number once: a retransmission repeats its bytes and geometry.
        // (The first datagram of a frame fixes the geometry; parity cut for another group size
        // would rebuild wrong bytes, which only a broken sender could cause.)
        auto [it, fresh] = checker.sliced.emplace(frame, Sliced{bytes, group});
        if (!fresh) bytes = it->second.bytes, group = it->second.group;
        slicer.set_fec_group(group);
        auto ds = *slicer.slice(bytes, frame, 0, false, frame);
        const std::uint32_t keep = script.u32();
        const std::uint8_t rotate = script.byte();
        for (std::size_t i = 0; i < ds.size(); ++i) {
          const std::size_t k = (i + rotate) % ds.size();
          if (keep & (1U << (k % 32))) push(ds[k]);
        }
        break;
      }
      case 2:
        if (a.give_up(base + (script.byte() % 40))) drain();
        break;
      case 3: drain(); break;
      case 4:
        if (auto gap = a.oldest_gap()) {
          for (std::size_t i = 1; i < gap->missing.size(); ++i) {
            if (gap->missing[i - 1] >= gap->missing[i]) std::abort();
          }
        }
        break;
      case 5: {  // another stream's datagram, crowding this one's frames out
        (void)other.push(script.take(script.byte()));
        while (other.take_ready()) {
        }
        break;
      }
    }
  }
  check_budget();
  return 0;
}
