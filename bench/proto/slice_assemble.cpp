// Throughput of slicing 100 KB frames into 1,200-byte datagrams with parity (groups of 4) and
// reassembling them, in megabits of frame data per second: all datagrams delivered, and with the
// first data slice of every group lost and rebuilt from parity.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "proto/assembler.h"
#include "proto/media.h"

namespace {

using namespace quenlaris::proto;

constexpr std::size_t kFrameLen = 100 * 1024;
constexpr std::uint64_t kBudget = 1200;
constexpr std::uint8_t kGroup = 4;

double run(bool lose_one_per_group, double seconds) {
  media::Bytes frame(kFrameLen);
  for (std::size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<std::uint8_t>(i * 131 + 7);
  auto slicer = *media::FrameSlicer::create(kBudget);
  slicer.set_fec_group(kGroup);
  assembler::FrameAssembler a;

  const auto start = std::chrono::steady_clock::now();
  std::uint64_t frames = 0;
  std::chrono::duration<double> elapsed{};
  while (elapsed.count() < seconds) {
    for (int batch = 0; batch < 16; ++batch, ++frames) {
      auto datagrams = *slicer.slice(frame, static_cast<std::uint32_t>(frames), 0, false, 0);
      const std::size_t data_slices = datagrams.size() - (datagrams.size() + kGroup) / (kGroup + 1);
      bool delivered = false;
      for (std::size_t i = 0; i < datagrams.size(); ++i) {
        if (lose_one_per_group && i < data_slices && i % kGroup == 0) continue;
        auto r = a.push(datagrams[i]);
        if (r && std::holds_alternative<assembler::PushOutcome::Ready>(*r)) delivered = true;
      }
      if (!delivered) {
        std::fprintf(stderr, "frame %llu not delivered\n", static_cast<unsigned long long>(frames));
        std::exit(1);
      }
    }
    elapsed = std::chrono::steady_clock::now() - start;
  }
  return static_cast<double>(frames) * kFrameLen * 8 / 1e6 / elapsed.count();
}

}  // namespace

int main() {
  std::printf("slice_assemble_mbps=%.0f\n", run(false, 2.0));
  std::printf("slice_assemble_repair_mbps=%.0f\n", run(true, 2.0));
  return 0;
}
