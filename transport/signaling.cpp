#include "transport/signaling.h"

#include <fmt/format.h>

#include <algorithm>
#include <random>

#include "proto/framing.h"
#include "runtime/select.h"
#include "transport/link.h"
#include "transport/tls.h"

namespace quenlaris::transport::signaling {

namespace {

TransportError framing_error(const proto::framing::FramingError& e) {
  // The display adds "error de serialización: " to a decoding fault; an oversized message keeps
  // its own sentence.
  if (e.kind == proto::framing::FramingError::Kind::TooLarge) return TransportError::framing(proto::framing::to_string(e));
  return TransportError::framing(proto::framing::describe(e.fault));
}

template <class Message>
asio::awaitable<std::expected<void, TransportError>> write_message(SendStream& send, const Message& message) {
  auto body = proto::framing::encode(message);
  if (!body) co_return std::unexpected(framing_error(body.error()));
  co_return co_await link::write_frame(send, *body);
}

template <class Message>
asio::awaitable<std::expected<Message, TransportError>> read_message(RecvStream& recv, std::uint64_t max = kMaxFrame) {
  auto body = co_await link::read_frame(recv, max);
  if (!body) co_return std::unexpected(std::move(body.error()));
  auto message = proto::framing::decode<Message>(*body);
  if (!message) co_return std::unexpected(framing_error(message.error()));
  co_return std::move(*message);
}

std::string bytes_debug(std::span<const std::uint8_t> bytes) {
  std::string out = "[";
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i) out += ", ";
    out += std::to_string(bytes[i]);
  }
  return out + "]";
}

template <class T, class F>
std::string list_debug(const std::vector<T>& items, F render) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += render(items[i]);
  }
  return out + "]";
}

}  // namespace

// ---- frames ----

asio::awaitable<std::expected<void, TransportError>> write_client(SendStream& send, const rv::ClientMsg& message) {
  return write_message(send, message);
}
asio::awaitable<std::expected<void, TransportError>> write_server(SendStream& send, const rv::ServerMsg& message) {
  return write_message(send, message);
}
asio::awaitable<std::expected<rv::ServerMsg, TransportError>> read_server(RecvStream& recv) {
  return read_message<rv::ServerMsg>(recv);
}
asio::awaitable<std::expected<rv::ClientMsg, TransportError>> read_client(RecvStream& recv, std::uint64_t max) {
  return read_message<rv::ClientMsg>(recv, std::min(max, kMaxFrame));
}

// ---- settings ----

std::expected<endpoint::Config, TransportError> rendezvous_client_config(std::chrono::nanoseconds idle_timeout,
                                                                         std::chrono::nanoseconds keep_alive) {
  if (idle_timeout <= std::chrono::nanoseconds::zero() || keep_alive < std::chrono::nanoseconds::zero())
    return std::unexpected(TransportError::invalid_config("idle timeout del rendezvous inválido"));
  auto base = endpoint::transport_config();
  if (!base) return std::unexpected(base.error());
  auto config = std::make_shared<endpoint::TransportConfig>(**base);
  config->alpn = kAlpn;
  config->max_idle_timeout = idle_timeout;
  config->handshake_timeout = idle_timeout;
  config->keep_alive_interval = keep_alive;
  // Frames are small; the stream never needs the session link's large windows.
  config->max_concurrent_bidi_streams = 1;
  config->max_concurrent_uni_streams = 0;
  config->max_datagram_frame_size = 0;
  return config;
}

// ---- renderings ----

std::string debug_string(const RelayInfo& relay) {
  return "RelayInfo { addr: " + rv::debug_string(relay.addr) + ", token: " + bytes_debug(relay.token) + " }";
}

std::string debug_string(const PeerRendezvous& peer) {
  return "PeerRendezvous { session: " + rv::debug_string(peer.session) + ", peer_key: " + bytes_debug(peer.peer_key) +
         ", peer_candidates: " +
         list_debug(peer.peer_candidates, [](const rv::Candidate& c) { return rv::debug_string(c); }) +
         ", initiator: " + (peer.initiator ? "true" : "false") +
         ", relay: " + (peer.relay ? "Some(" + debug_string(*peer.relay) + ")" : std::string("None")) + " }";
}

std::string debug_string(const SignalEvent& event) {
  struct Render {
    std::string operator()(const SignalEvent::Registered& e) const {
      return "Registered { device_id: " + proto::id::debug_string(e.device_id) +
             ", public_address: " + rv::debug_string(e.public_address) + " }";
    }
    std::string operator()(const SignalEvent::Punch& e) const { return "Punch(" + debug_string(e.peer) + ")"; }
    std::string operator()(const SignalEvent::Error& e) const { return "Error(" + rv::debug_string(e.code) + ")"; }
    std::string operator()(const SignalEvent::Presence& e) const {
      return "Presence { online: " +
             list_debug(e.online, [](DeviceId id) { return proto::id::debug_string(id); }) + " }";
    }
    std::string operator()(const SignalEvent::Disconnected&) const { return "Disconnected"; }
  };
  return std::visit(Render{}, static_cast<const SignalEvent::variant&>(event));
}

// ---- addresses ----

rv::SocketAddrBytes to_wire(const asio::ip::udp::endpoint& address) {
  if (address.address().is_v4()) return rv::SocketAddrBytes::V4{address.address().to_v4().to_bytes(), address.port()};
  return rv::SocketAddrBytes::V6{address.address().to_v6().to_bytes(), address.port()};
}

asio::ip::udp::endpoint from_wire(const rv::SocketAddrBytes& address) {
  if (auto* v4 = std::get_if<rv::SocketAddrBytes::V4>(&address))
    return {asio::ip::address_v4(v4->ip), v4->port};
  const auto& v6 = std::get<rv::SocketAddrBytes::V6>(address);
  return {asio::ip::address_v6(v6.ip), v6.port};
}

// ---- relay offers and translation ----

void RelayOffers::insert(const rv::SessionToken& session, RelayInfo info) {
  auto it = std::find_if(offers_.begin(), offers_.end(), [&](const auto& o) { return o.first == session; });
  if (it != offers_.end()) offers_.erase(it);
  if (offers_.size() >= kMaxRelayOffers) offers_.erase(offers_.begin());
  offers_.emplace_back(session, std::move(info));
}

std::optional<RelayInfo> RelayOffers::take(const rv::SessionToken& session) {
  auto it = std::find_if(offers_.begin(), offers_.end(), [&](const auto& o) { return o.first == session; });
  if (it == offers_.end()) return std::nullopt;
  RelayInfo info = std::move(it->second);
  offers_.erase(it);
  return info;
}

bool RelayOffers::contains(const rv::SessionToken& session) const {
  return std::any_of(offers_.begin(), offers_.end(), [&](const auto& o) { return o.first == session; });
}

std::optional<SignalEvent> translate(RelayOffers& offers, rv::ServerMsg message) {
  auto punch = [&](auto& p, bool initiator) -> SignalEvent {
    PeerRendezvous peer;
    peer.session = p.session;
    peer.peer_key = p.peer_key;
    peer.peer_candidates = std::move(p.candidates);
    peer.initiator = initiator;
    peer.relay = offers.take(p.session);
    return SignalEvent::Punch{std::move(peer)};
  };
  if (auto* m = std::get_if<rv::ServerMsg::PunchAsResponder>(&message)) return punch(*m, false);
  if (auto* m = std::get_if<rv::ServerMsg::PunchAsInitiator>(&message)) return punch(*m, true);
  if (auto* m = std::get_if<rv::ServerMsg::Relay>(&message)) {
    offers.insert(m->session, RelayInfo{m->relay, m->relay_token});
    return std::nullopt;
  }
  if (auto* m = std::get_if<rv::ServerMsg::Error>(&message)) return SignalEvent::Error{m->error};
  if (auto* m = std::get_if<rv::ServerMsg::Presence>(&message)) return SignalEvent::Presence{std::move(m->online)};
  return std::nullopt;  // Challenge, Registered, SessionCandidates
}

// ---- presence parts ----

std::vector<std::vector<DeviceId>> PresenceParts::split(std::vector<DeviceId> ids) {
  std::vector<std::vector<DeviceId>> parts;
  if (ids.size() <= rv::kMaxPresenceIds) {
    parts.push_back(std::move(ids));
    return parts;
  }
  for (std::size_t at = 0; at < ids.size(); at += rv::kMaxPresenceIds) {
    const auto end = std::min(ids.size(), at + rv::kMaxPresenceIds);
    parts.emplace_back(ids.begin() + static_cast<std::ptrdiff_t>(at), ids.begin() + static_cast<std::ptrdiff_t>(end));
  }
  return parts;
}

void PresenceParts::sent(const std::vector<std::vector<DeviceId>>& parts) {
  for (std::size_t i = 0; i < parts.size(); ++i) {
    Part part{parts[i], i + 1 == parts.size()};
    std::sort(part.ids.begin(), part.ids.end());
    parts_.push_back(std::move(part));
  }
  while (parts_.size() > kMaxPending) {
    if (parts_.front().last) joined_.clear();
    parts_.pop_front();
  }
}

std::optional<std::vector<DeviceId>> PresenceParts::answered(std::vector<DeviceId> online) {
  if (parts_.empty()) return online;
  auto within = [&](const Part& part) {
    return std::all_of(online.begin(), online.end(),
                       [&](DeviceId id) { return std::binary_search(part.ids.begin(), part.ids.end(), id); });
  };
  while (parts_.size() > 1 && !within(parts_.front())) {
    if (parts_.front().last) joined_.clear();
    parts_.pop_front();
  }
  const bool last = parts_.front().last;
  parts_.pop_front();
  joined_.insert(joined_.end(), online.begin(), online.end());
  if (!last) return std::nullopt;
  return std::exchange(joined_, {});
}

// ---- the loop ----

namespace {

using FrameResult = std::expected<rv::ServerMsg, TransportError>;

// Reads frames one after another and hands each (or the failure that ends reading) to the loop,
// so a frame whose reading has begun is never cut by the loop serving something else.
asio::awaitable<void> frame_reader(RecvStream recv, runtime::Sender<FrameResult> out) {
  for (;;) {
    auto frame = co_await read_server(recv);
    const bool failed = !frame.has_value();
    const bool delivered = co_await out.send(std::move(frame));
    if (!delivered || failed) co_return;
  }
}

}  // namespace

asio::awaitable<void> run_loop(Connection connection, SendStream send, RecvStream recv,
                               runtime::Receiver<SignalCommand> commands, runtime::Sender<SignalEvent> events,
                               std::chrono::nanoseconds keep_alive_period) {
  using runtime::select::Clock;
  using runtime::select::Source;
  using runtime::select::Wake;

  auto executor = co_await asio::this_coro::executor;
  auto [frame_tx, frame_rx] = runtime::channel<FrameResult>(executor, 1);
  // Tasks take copyable bodies: the move-only stream travels behind a shared pointer.
  auto reader_stream = std::make_shared<RecvStream>(std::move(recv));
  auto reader_body = [reader_stream, tx = std::move(frame_tx)] { return frame_reader(std::move(*reader_stream), tx); };
  runtime::AbortOnDrop reader(runtime::spawn(executor, std::move(reader_body)));

  auto wake = std::make_shared<Wake>(executor);
  Source<runtime::Receiver<FrameResult>, FrameResult> frames(std::move(frame_rx), wake);
  Source<runtime::Receiver<SignalCommand>, SignalCommand> command_source(std::move(commands), wake);
  // The receives in flight end with the loop, whichever way it ends.
  struct CloseSources {
    decltype(frames)& f;
    decltype(command_source)& c;
    ~CloseSources() {
      f.close();
      c.close();
    }
  } close_sources{frames, command_source};
  frames.arm(executor);
  command_source.arm(executor);

  RelayOffers offers;
  PresenceParts presence_parts;
  auto next_tick = Clock::now();
  std::minstd_rand pick(std::random_device{}());

  auto disconnect = [&]() -> asio::awaitable<void> {
    SignalEvent gone{SignalEvent::Disconnected{}};
    const bool delivered = co_await events.send(std::move(gone));
    (void)delivered;
  };

  for (;;) {
    // When several branches are ready, the one served first is chosen at random.
    std::array<int, 3> order{0, 1, 2};
    std::shuffle(order.begin(), order.end(), pick);
    bool served = false;
    for (int branch : order) {
      if (branch == 0) {
        auto frame = frames.take(executor);
        if (!frame) {
          if (frames.ended()) {  // the reader is gone without a word: treat as a read failure
            co_await disconnect();
            co_return;
          }
          continue;
        }
        served = true;
        if (!*frame) {
          co_await disconnect();
          co_return;
        }
        auto event = translate(offers, std::move(**frame));
        if (event) {
          // A part of a longer presence request waits for the rest of its answer.
          if (auto* presence = std::get_if<SignalEvent::Presence>(&*event)) {
            auto joined = presence_parts.answered(std::move(presence->online));
            if (joined) presence->online = std::move(*joined);
            else event.reset();
          }
        }
        if (event) {
          const bool delivered = co_await events.send(std::move(*event));
          if (!delivered) co_return;  // the dispatch is gone
        }
      } else if (branch == 1) {
        auto command = command_source.take(executor);
        if (!command) continue;
        served = true;
        std::vector<rv::ClientMsg> messages;
        if (auto* c = std::get_if<SignalCommand::Connect>(&*command)) {
          messages.push_back(rv::ClientMsg::Connect{c->target});
        } else {
          auto parts = PresenceParts::split(std::move(std::get<SignalCommand::Presence>(*command).ids));
          presence_parts.sent(parts);
          for (auto& part : parts) messages.push_back(rv::ClientMsg::QueryPresence{std::move(part)});
        }
        for (const auto& message : messages) {
          auto written = co_await write_client(send, message);
          if (!written) {
            co_await disconnect();
            co_return;
          }
        }
      } else {
        if (Clock::now() < next_tick) continue;
        served = true;
        next_tick = Clock::now() + keep_alive_period;
        rv::ClientMsg keep_alive{rv::ClientMsg::KeepAlive{}};
        auto written = co_await write_client(send, keep_alive);
        if (!written) {
          co_await disconnect();
          co_return;
        }
      }
      break;
    }
    if (!served) co_await wake->wait_until(next_tick);
  }
  (void)connection;
}

// ---- the handle ----

std::string pin_mismatch_text(const std::array<std::uint8_t, 32>& expected, const std::array<std::uint8_t, 32>& presented) {
  auto hex = [](const std::array<std::uint8_t, 32>& b) {
    std::string out;
    for (auto x : b) out += fmt::format("{:02x}", x);
    return out;
  };
  return fmt::format("{} (esperada {}, presentada {}). Puede que alguien se haga pasar por él, o que el servidor "
                     "cambiara de clave: comprueba la huella con quien lo administra.",
                     kPinMismatchPrefix, hex(expected), hex(presented));
}

// GCC 12 reads the move of this variant's Connect as copying the Presence alternative's vector
// (-Wmaybe-uninitialized once inlined in release builds): a false report.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
void Signaling::request_connect(DeviceId target) const {
  if (commands_) (void)commands_.try_send(SignalCommand{SignalCommand::Connect{target}});
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

void Signaling::request_presence(std::vector<DeviceId> ids) const {
  if (commands_) (void)commands_.try_send(SignalCommand{SignalCommand::Presence{std::move(ids)}});
}

asio::awaitable<std::expected<Signaling, TransportError>> Signaling::connect(
    Endpoint endpoint, asio::ip::udp::endpoint server, const crypto::identity::Identity& identity,
    std::optional<DeviceId> saved_id, std::vector<asio::ip::udp::endpoint> local_addresses,
    runtime::Sender<SignalEvent> events, ConnectOptions options) {
  auto config = rendezvous_client_config(options.idle_timeout, options.quic_keep_alive);
  if (!config) co_return std::unexpected(config.error());
  auto connecting = endpoint.connect(server, kServerName, *config);
  if (!connecting) co_return std::unexpected(connecting.error());
  auto established = co_await connecting->established();
  if (!established) co_return std::unexpected(TransportError::connection_lost(established.error()));
  Connection connection = std::move(*established);

  if (options.server_key_pin) {
    auto pin = tls::certificate_key_pin(connection.peer_certificate());
    if (!pin) co_return std::unexpected(pin.error());
    if (*pin != *options.server_key_pin)
      co_return std::unexpected(TransportError::tls(pin_mismatch_text(*options.server_key_pin, *pin)));
  }

  auto stream = co_await connection.accept_bi();
  if (!stream) co_return std::unexpected(TransportError::connection_lost(stream.error()));

  auto first = co_await read_server(stream->recv);
  if (!first) co_return std::unexpected(first.error());
  auto* challenge = std::get_if<rv::ServerMsg::Challenge>(&*first);
  if (!challenge) co_return std::unexpected(TransportError::invalid_config("el rendezvous no mandó reto"));

  rv::ClientMsg::Register reg;
  reg.version = rv::kRendezvousVersion;
  reg.public_key = identity.public_key().bytes();
  reg.verifying_key = identity.verifying_key();
  reg.device_id = saved_id;
  const auto message =
      rv::challenge_message(challenge->nonce, reg.public_key,
                            saved_id ? std::optional<std::uint32_t>(saved_id->value) : std::nullopt);
  reg.signature = identity.sign(message);
  // A server keeps no more than rv::kMaxAddresses and may refuse a longer Register.
  for (const auto& address : local_addresses)
    if (reg.addresses.size() < rv::kMaxAddresses) reg.addresses.push_back(to_wire(address));
  rv::ClientMsg registration{std::move(reg)};
  if (auto w = co_await write_client(stream->send, registration); !w) co_return std::unexpected(w.error());

  auto answer = co_await read_server(stream->recv);
  if (!answer) co_return std::unexpected(TransportError::rejected(answer.error().message()));
  if (auto* error = std::get_if<rv::ServerMsg::Error>(&*answer)) {
    auto rejected = TransportError::rejected(rv::debug_string(error->error));
    rejected.refusal = error->error;
    co_return std::unexpected(std::move(rejected));
  }
  auto* registered = std::get_if<rv::ServerMsg::Registered>(&*answer);
  if (!registered) co_return std::unexpected(TransportError::rejected("respuesta inesperada"));
  // An ID outside the nine-digit range would be saved and shown; it is refused instead.
  if (registered->device_id.value < proto::id::kFirstId || registered->device_id.value > proto::id::kLastId)
    co_return std::unexpected(TransportError::rejected(
        "el servidor asignó un ID fuera de rango: " + std::to_string(registered->device_id.value)));

  SignalEvent first_event{SignalEvent::Registered{registered->device_id, registered->address}};
  const bool delivered = co_await events.send(std::move(first_event));
  if (!delivered) co_return std::unexpected(TransportError::closed());

  auto executor = co_await asio::this_coro::executor;
  // The loop's source holds one command taken from the channel, so the channel itself holds one
  // less: 16 pending commands in all.
  auto [command_tx, command_rx] = runtime::channel<SignalCommand>(executor, kCommandQueue - 1);
  struct LoopArgs {
    BiStream stream;
    runtime::Receiver<SignalCommand> commands;
  };
  auto args = std::make_shared<LoopArgs>(LoopArgs{std::move(*stream), std::move(command_rx)});
  auto body = [connection = std::move(connection), args, events = std::move(events), period = options.keep_alive_period] {
    return run_loop(connection, std::move(args->stream.send), std::move(args->stream.recv), std::move(args->commands),
                    events, period);
  };
  auto task = runtime::spawn(executor, std::move(body));
  co_return Signaling(std::move(command_tx), std::move(task));
}

}  // namespace quenlaris::transport::signaling
