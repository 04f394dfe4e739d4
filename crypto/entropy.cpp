#include "crypto/entropy.h"

#include <sys/random.h>

#include <cerrno>

namespace quenlaris::crypto::entropy {

namespace {

class SystemEntropy final : public EntropySource {
public:
  bool fill(std::span<std::uint8_t> out) noexcept override {
    std::size_t done = 0;
    while (done < out.size()) {
      const ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
      if (n < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      if (n == 0) return false;
      done += static_cast<std::size_t>(n);
    }
    return true;
  }
};

}  // namespace

EntropySource& system() noexcept {
  static SystemEntropy source;
  return source;
}

}  // namespace quenlaris::crypto::entropy
