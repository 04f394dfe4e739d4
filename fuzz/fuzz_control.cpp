// Control-message decoder: any input either fails cleanly or decodes to a message whose encoding
// is stable (re-encoding what was decoded from it gives the same bytes).
#include <cstdint>
#include <cstdlib>
#include <span>

#include "proto/control.h"
#include "proto/framing.h"

namespace {

using namespace quenlaris::proto;

template <class Message>
void check(std::span<const std::uint8_t> body) {
  auto message = framing::decode<Message>(body);
  if (!message) {
    if (framing::to_string(message.error()).empty()) std::abort();
    return;
  }
  auto once = framing::encode(*message);
  if (!once) std::abort();  // anything decoded came in under the size limit and as valid UTF-8
  if (once->size() > body.size() + 64) std::abort();  // never longer than a non-minimal input, bar varint growth
  auto again = framing::decode<Message>(*once);
  if (!again) std::abort();
  auto twice = framing::encode(*again);
  if (!twice || *twice != *once) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> body(data, size);
  check<control::ViewerMsg>(body);
  check<control::HostMsg>(body);
  return 0;
}
