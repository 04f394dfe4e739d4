#pragma once
// Where random bytes come from. The system source reads the kernel's generator and reports a
// failure instead of aborting; tests substitute scripted sources.

#include <cstdint>
#include <span>

namespace quenlaris::crypto::entropy {

class EntropySource {
public:
  virtual ~EntropySource() = default;
  // Fills `out` completely and returns true, or returns false when no entropy is available
  // (the contents of `out` are then unspecified). One call is one request.
  virtual bool fill(std::span<std::uint8_t> out) noexcept = 0;
};

// The kernel's generator (getrandom). Thread-safe, never falls back to a weaker source.
EntropySource& system() noexcept;

}  // namespace quenlaris::crypto::entropy
