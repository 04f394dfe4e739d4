// Crypto figures: sealing and opening of video datagrams, and one password verification.
// Prints name=value lines.

#include <chrono>
#include <cstdio>
#include <vector>

#include "crypto/password.h"
#include "crypto/seal.h"

namespace {

using Clock = std::chrono::steady_clock;
using quenlaris::crypto::secret::Key;
namespace seal = quenlaris::crypto::seal;
namespace password = quenlaris::crypto::password;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Datagrams of 1,200 bytes on the wire (a 1,176-byte payload plus counter and tag), each sealed
// by a sender and opened by a receiver, as the video path does. Megabits of datagrams per
// second of seal+open work.
double seal_open_mbps() {
  Key key;
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i * 7 + 1);
  seal::MediaSender sender(key);
  seal::MediaReceiver receiver(key);
  const std::vector<std::uint8_t> payload(1200 - seal::kMediaOverhead, 0x5A);
  std::size_t bytes = 0;
  std::size_t failures = 0;
  const auto start = Clock::now();
  while (seconds_since(start) < 1.5) {
    for (int i = 0; i < 1000; ++i) {
      const auto sealed = sender.seal(payload);
      if (!sealed || !receiver.open(*sealed)) {
        ++failures;
        continue;
      }
      bytes += sealed->size();
    }
  }
  const double elapsed = seconds_since(start);
  if (failures != 0) std::fprintf(stderr, "seal_open: %zu failures\n", failures);
  return static_cast<double>(bytes) * 8.0 / 1e6 / elapsed;
}

double password_verify_ms() {
  const auto verifier = password::PasswordVerifier::create("contraseña de prueba");
  if (!verifier) return -1;
  constexpr int kRounds = 10;
  int matches = 0;
  const auto start = Clock::now();
  for (int i = 0; i < kRounds; ++i) matches += verifier->verify("contraseña de prueba") ? 1 : 0;
  const double elapsed = seconds_since(start);
  if (matches != kRounds) std::fprintf(stderr, "password_verify: %d of %d matched\n", matches, kRounds);
  return elapsed * 1000.0 / kRounds;
}

}  // namespace

int main() {
  std::printf("seal_open_mbps=%.1f\n", seal_open_mbps());
  std::printf("password_verify_ms=%.2f\n", password_verify_ms());
  return 0;
}
