// Rendezvous and relay decoders: messages, the frame length prefix and the relay datagrams.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "proto/framing.h"
#include "proto/relay.h"
#include "proto/rendezvous.h"

namespace {

using namespace quenlaris::proto;

template <class Message>
void check(std::span<const std::uint8_t> body) {
  auto message = framing::decode<Message>(body);
  if (!message) return;
  auto once = rendezvous::encode_frame(*message);
  if (!once) std::abort();
  const auto n = rendezvous::frame_length(std::span<const std::uint8_t>(*once).first<rendezvous::kFrameHeaderLen>());
  if (n != once->size() - rendezvous::kFrameHeaderLen || !rendezvous::frame_length_allowed(n)) std::abort();
  auto again = framing::decode<Message>(std::span<const std::uint8_t>(*once).subspan(rendezvous::kFrameHeaderLen));
  if (!again || !(*again == *message)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> input(data, size);
  check<rendezvous::ClientMsg>(input);
  check<rendezvous::ServerMsg>(input);
  if (size >= rendezvous::kFrameHeaderLen) {
    (void)rendezvous::frame_length(input.first<rendezvous::kFrameHeaderLen>());
  }
  if (relay::is_ack(input) && size != relay::kAckLen) std::abort();
  if (auto token = relay::parse_bind(input); token && relay::bind_packet(*token) != [&] {
        std::array<std::uint8_t, relay::kBindLen> copy{};
        std::copy(input.begin(), input.end(), copy.begin());
        return copy;
      }()) {
    std::abort();
  }
  if (auto cookie = relay::parse_cookie(input); cookie && !std::ranges::equal(relay::cookie_packet(*cookie), input)) {
    std::abort();
  }
  if (auto echo = relay::parse_echo(input);
      echo && !std::ranges::equal(relay::echo_packet(echo->first, echo->second), input)) {
    std::abort();
  }
  return 0;
}
