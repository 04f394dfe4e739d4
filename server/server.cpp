#include "server/server.h"

#include <spdlog/sinks/stdout_sinks.h>

#include <deque>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>

#include "crypto/entropy.h"
#include "crypto/identity.h"
#include "runtime/channel.h"
#include "server/bindings.h"
#include "transport/endpoint.h"
#include "transport/signaling.h"

namespace quenlaris::server {

namespace {

namespace sig = transport::signaling;
using Clock = std::chrono::steady_clock;

// Queued for one client before it counts as not reading (its connection is then closed).
constexpr std::size_t kOutgoingQueue = 256;
// How long an answer that ends a connection gets to reach the client before the close.
constexpr auto kLinger = std::chrono::seconds(2);

std::shared_ptr<spdlog::logger> log() {
  static auto logger = [] {
    auto l = spdlog::get("quenlaris-rendezvous");
    if (!l) l = spdlog::stderr_logger_mt("quenlaris-rendezvous");
    return l;
  }();
  return logger;
}

std::string fingerprint(const rv::Key32& public_key) {
  return crypto::identity::PublicKey(public_key).fingerprint().str();
}

std::string text(const udp::endpoint& address) {
  return address.address().to_string() + ":" + std::to_string(address.port());
}

}  // namespace

namespace detail {

struct Bucket {
  double tokens = 0;
  Clock::time_point last{};
  bool fresh = true;

  bool take(std::size_t burst, std::chrono::milliseconds refill, Clock::time_point now) {
    if (burst == 0) return true;
    if (fresh) {
      tokens = static_cast<double>(burst);
      fresh = false;
    } else if (refill.count() > 0) {
      tokens = std::min<double>(static_cast<double>(burst),
                                tokens + std::chrono::duration<double>(now - last) / refill);
    }
    last = now;
    if (tokens < 1.0) return false;
    tokens -= 1.0;
    return true;
  }
};

struct Client {
  DeviceId id;
  KeyPair keys;
  udp::endpoint observed;
  std::vector<rv::SocketAddrBytes> addresses;
  runtime::Sender<Outgoing> out;
  transport::Connection connection;
  std::shared_ptr<const Script> script;
  std::atomic<std::uint64_t> keep_alives{0};

  // Where the client is seen now: its connection follows it when its NAT rebinds it.
  udp::endpoint current_address() const {
    auto now = connection.remote_address();
    return now.port() != 0 ? now : observed;
  }
  rv::SocketAddrBytes reflexive() const { return script->reflexive.value_or(sig::to_wire(current_address())); }
  // Queues without waiting; a client that lets its queue fill is not reading and is dropped.
  void push(Outgoing item) {
    if (out.try_send(std::move(item)) == runtime::TrySend::Full) connection.close(0, "");
  }
};

}  // namespace detail

using detail::Bucket;
using detail::Client;

struct Server::Shared {
  runtime::Executor executor;
  Options options;
  transport::Endpoint endpoint;
  std::unique_ptr<Relay> relay;
  std::optional<udp::endpoint> relay_public;
  std::atomic<std::size_t> connections{0};
  std::atomic<std::uint64_t> next_index{0};
  std::atomic<bool> stopped{false};
  runtime::TaskHandle accept_task;
  runtime::TaskHandle save_task;

  mutable std::mutex mutex;  // everything below
  Bindings bindings;
  std::map<std::uint32_t, std::shared_ptr<Client>> online;
  std::map<KeyPair, std::shared_ptr<Client>> online_by_keys;
  std::map<asio::ip::address, Bucket> registration_buckets;
  std::map<std::uint32_t, Bucket> connect_buckets;
  // What clients asked, newest last, for inspection (bounded).
  std::deque<Server::Seen> seen;
  void note(Server::Seen what) {
    if (seen.size() >= 1024) seen.pop_front();
    seen.push_back(std::move(what));
  }

  void save_state() {
    if (!options.state_file) return;
    std::lock_guard lock(mutex);
    if (!bindings.dirty()) return;
    if (auto saved = bindings.save(*options.state_file); !saved)
      log()->error("no se pudo guardar el estado: {}", saved.error());
  }

  std::vector<rv::Candidate> candidates_of(const Client& peer) const {
    std::vector<rv::Candidate> out;
    for (const auto& a : peer.addresses) out.push_back({a, rv::CandidateKind::Local});
    out.push_back({peer.reflexive(), rv::CandidateKind::ServerReflexive});
    return out;
  }

  // One side's messages of a pairing, in the order its script says (normally offer, then punch).
  void deliver(Client& to, const Client& peer, const rv::SessionToken& session,
               const std::optional<proto::relay::RelayToken>& relay_token, bool initiator) {
    auto candidates = candidates_of(peer);
    if (to.script->rewrite_candidates) candidates = to.script->rewrite_candidates(std::move(candidates));
    rv::ServerMsg punch = initiator ? rv::ServerMsg{rv::ServerMsg::PunchAsInitiator{session, peer.keys.public_key,
                                                                                    std::move(candidates)}}
                                    : rv::ServerMsg{rv::ServerMsg::PunchAsResponder{session, peer.keys.public_key,
                                                                                    std::move(candidates)}};
    std::optional<rv::ServerMsg> offer;
    if (relay_token && relay_public)
      offer = rv::ServerMsg{rv::ServerMsg::Relay{session, sig::to_wire(*relay_public), *relay_token}};
    auto send_punch = [&] {
      if (to.script->omit_punch) return;
      if (to.script->punch_delay > std::chrono::nanoseconds::zero())
        to.push(outgoing::Pause{to.script->punch_delay});
      to.push(punch);
    };
    switch (to.script->relay_order) {
      case Script::RelayOrder::BeforePunch:
        if (offer) to.push(*offer);
        send_punch();
        break;
      case Script::RelayOrder::AfterPunch:
        send_punch();
        if (offer) to.push(*offer);
        break;
      case Script::RelayOrder::Twice:
        if (offer) {
          auto decoy = std::get<rv::ServerMsg::Relay>(*offer);
          decoy.relay = rv::SocketAddrBytes::V4{{192, 0, 2, 1}, 9};
          decoy.relay_token[0] ^= 0xff;
          to.push(rv::ServerMsg{decoy});
          to.push(*offer);
        }
        send_punch();
        break;
    }
  }

  void pair(const std::shared_ptr<Client>& requester, DeviceId target) {
    std::lock_guard lock(mutex);
    auto it = online.find(target.value);
    if (it == online.end()) {
      requester->push(rv::ServerMsg{rv::ServerMsg::Error{rv::RendezvousError::TargetOffline}});
      return;
    }
    if (!connect_buckets[target.value].take(options.limits.connects_per_target, options.limits.connect_refill,
                                            options.now())) {
      log()->warn("demasiadas peticiones hacia {}; se rechaza la de {}", target.value, requester->id.value);
      requester->push(rv::ServerMsg{rv::ServerMsg::Error{rv::RendezvousError::RateLimited}});
      return;
    }
    auto& responder = *it->second;
    rv::SessionToken session;
    while (!crypto::entropy::system().fill(session.bytes)) {
    }
    std::optional<RelayTokens> tokens;
    if (relay && relay_public) tokens = relay->create_session();
    deliver(*requester, responder, session,
            tokens ? std::optional<proto::relay::RelayToken>(tokens->requester) : std::nullopt, true);
    deliver(responder, *requester, session,
            tokens ? std::optional<proto::relay::RelayToken>(tokens->target) : std::nullopt, false);
    log()->info("emparejados {} → {}{}", requester->id.value, target.value, tokens ? " (con relay)" : "");
  }

  void presence(Client& client, std::vector<DeviceId> ids) {
    rv::ServerMsg::Presence answer;
    {
      std::lock_guard lock(mutex);
      note(Server::Seen{Server::Seen::Kind::Presence, client.id, ids, {}});
      if (log()->should_log(spdlog::level::debug)) {
        std::string asked;
        for (auto id : ids) asked += (asked.empty() ? "" : ", ") + std::to_string(id.value);
        log()->debug("presencia pedida por {}: [{}]", client.id.value, asked);
      }
      for (auto id : ids) {
        if (client.script->omit_self_from_presence && id == client.id) continue;
        if (online.contains(id.value)) answer.online.push_back(id);
      }
    }
    client.push(rv::ServerMsg{std::move(answer)});
  }
};

namespace {

using SharedPtr = std::shared_ptr<Server::Shared>;

struct ConnectionCount {
  std::atomic<std::size_t>& count;
  ~ConnectionCount() { --count; }
};

// Writes what a refusal needs the client to see, then lets the connection go.
asio::awaitable<void> answer_and_end(transport::SendStream& send, rv::ServerMsg message) {
  auto written = co_await sig::write_server(send, message);
  if (written) {
    if (send.finish()) {
      auto acked = send.stopped_or_acked();
      (void)co_await runtime::with_timeout(kLinger, std::move(acked));
    }
  }
}

asio::awaitable<void> refuse(transport::SendStream& send, udp::endpoint observed, rv::RendezvousError code) {
  log()->info("{}: registro rechazado: {}", text(observed), rv::debug_string(code));
  co_await answer_and_end(send, rv::ServerMsg{rv::ServerMsg::Error{code}});
}

asio::awaitable<void> client_writer(transport::Connection connection, transport::SendStream send,
                                    runtime::Receiver<Outgoing> queue) {
  while (auto item = co_await queue.recv()) {
    bool ok = true;
    if (auto* m = std::get_if<rv::ServerMsg>(&*item)) {
      auto written = co_await sig::write_server(send, *m);
      ok = written.has_value();
    } else if (auto* raw = std::get_if<outgoing::Raw>(&*item)) {
      auto written = co_await send.write_all(raw->bytes);
      ok = written.has_value();
    } else if (auto* pause = std::get_if<outgoing::Pause>(&*item)) {
      const auto pause_for = std::chrono::duration_cast<Clock::duration>(pause->duration);
      const bool slept = co_await runtime::sleep_for(pause_for);
      (void)slept;
    } else {
      // Close: wait until what was written has arrived, so the client reads it before the end.
      auto acked = send.stopped_or_acked();
      (void)co_await runtime::with_timeout(kLinger, std::move(acked));
      ok = false;
    }
    if (!ok) break;
  }
  connection.close(0, "");
}

asio::awaitable<void> hold_until_closed(const transport::Connection& connection) {
  (void)co_await connection.closed();
}

asio::awaitable<void> serve(SharedPtr s, transport::Incoming incoming, std::uint64_t index) {
  ConnectionCount counted{s->connections};
  const udp::endpoint observed = incoming.remote_address();
  auto accepted = co_await incoming.accept();
  if (!accepted) co_return;
  transport::Connection connection = std::move(*accepted);

  auto script = std::make_shared<const Script>();
  if (s->options.script) {
    if (auto chosen = s->options.script(index, nullptr)) script = std::make_shared<const Script>(std::move(*chosen));
  }

  auto stream = co_await connection.open_bi();
  if (!stream) co_return;
  auto& send = stream->send;
  auto& recv = stream->recv;

  switch (script->opening) {
    case Script::Opening::Challenge:
      break;
    case Script::Opening::Silent:
      co_await hold_until_closed(connection);
      co_return;
    case Script::Opening::Close:
      connection.close(0, "");
      co_return;
    case Script::Opening::NotChallenge: {
      rv::ServerMsg other{rv::ServerMsg::Presence{}};
      (void)co_await sig::write_server(send, other);
      co_await hold_until_closed(connection);
      co_return;
    }
    case Script::Opening::Garbage: {
      const std::vector<std::uint8_t> garbage{5, 0, 0, 0, 0xff, 0xff, 0xff, 0xff, 0xff};
      (void)co_await send.write_all(garbage);
      co_await hold_until_closed(connection);
      co_return;
    }
    case Script::Opening::Oversized: {
      const std::uint32_t n = static_cast<std::uint32_t>(sig::kMaxFrame + 1);
      const std::vector<std::uint8_t> header{static_cast<std::uint8_t>(n), static_cast<std::uint8_t>(n >> 8),
                                             static_cast<std::uint8_t>(n >> 16), static_cast<std::uint8_t>(n >> 24)};
      (void)co_await send.write_all(header);
      co_await hold_until_closed(connection);
      co_return;
    }
  }

  rv::ServerMsg::Challenge challenge;
  if (!crypto::entropy::system().fill(challenge.nonce)) co_return;
  rv::ServerMsg challenge_msg{challenge};
  auto challenged = co_await sig::write_server(send, challenge_msg);
  if (!challenged) co_return;

  auto reading = sig::read_client(recv);
  auto first = co_await runtime::with_timeout(std::chrono::duration_cast<Clock::duration>(s->options.timings.register_wait),
                                              std::move(reading));
  if (!first || !*first) co_return;  // silent, broken or oversized: the connection goes
  auto* reg = std::get_if<rv::ClientMsg::Register>(&**first);
  if (!reg) {
    log()->info("{}: mensaje antes del registro; conexión cerrada", text(observed));
    co_return;
  }
  if (s->options.script) {
    if (auto chosen = s->options.script(index, &reg->verifying_key))
      script = std::make_shared<const Script>(std::move(*chosen));
  }

  bool allowed;
  {
    std::lock_guard lock(s->mutex);
    allowed = s->registration_buckets[observed.address()].take(s->options.limits.registrations_per_source,
                                                               s->options.limits.registration_refill, s->options.now());
  }
  if (!allowed) {
    co_await refuse(send, observed, rv::RendezvousError::RateLimited);
    co_return;
  }
  if (reg->version != rv::kRendezvousVersion) {
    co_await refuse(send, observed, rv::RendezvousError::VersionMismatch);
    co_return;
  }
  {
    std::lock_guard lock(s->mutex);
    s->note(Server::Seen{Server::Seen::Kind::Register, reg->device_id.value_or(DeviceId{0}), {}, reg->addresses});
  }
  const auto signed_bytes = rv::challenge_message(
      challenge.nonce, reg->public_key,
      reg->device_id ? std::optional<std::uint32_t>(reg->device_id->value) : std::nullopt);
  if (!crypto::identity::verify_signature(reg->verifying_key, signed_bytes, reg->signature)) {
    co_await refuse(send, observed, rv::RendezvousError::BadSignature);
    co_return;
  }

  switch (script->answer) {
    case Script::Answer::Registered:
      break;
    case Script::Answer::Error:
      co_await refuse(send, observed, script->error_code);
      co_return;
    case Script::Answer::Other:
      co_await answer_and_end(send, rv::ServerMsg{rv::ServerMsg::Presence{}});
      co_return;
    case Script::Answer::CloseStream:
      (void)send.finish();
      co_await hold_until_closed(connection);
      co_return;
    case Script::Answer::Silent:
      co_await hold_until_closed(connection);
      co_return;
    case Script::Answer::IdOutOfRange: {
      rv::ServerMsg wrong{rv::ServerMsg::Registered{script->assigned_id, sig::to_wire(observed)}};
      (void)co_await sig::write_server(send, wrong);
      co_await hold_until_closed(connection);
      co_return;
    }
  }

  auto client = std::make_shared<Client>();
  client->keys = KeyPair{reg->public_key, reg->verifying_key};
  client->observed = observed;
  client->addresses = std::move(reg->addresses);
  client->connection = connection;
  client->script = script;
  auto [out_tx, out_rx] = runtime::channel<Outgoing>(s->executor, kOutgoingQueue);
  client->out = out_tx;

  std::shared_ptr<Client> superseded;
  {
    std::lock_guard lock(s->mutex);
    auto assigned = s->bindings.assign(client->keys, reg->device_id);
    if (assigned) {
      client->id = *assigned;
      // Registered is the very next message: it is queued before anyone can find this client.
      client->push(rv::ServerMsg{rv::ServerMsg::Registered{client->id, client->reflexive()}});
      if (auto old = s->online_by_keys.find(client->keys); old != s->online_by_keys.end()) {
        superseded = old->second;
        s->online.erase(superseded->id.value);
      }
      s->online[client->id.value] = client;
      s->online_by_keys[client->keys] = client;
    }
  }
  if (client->id.value == 0) {
    co_await refuse(send, observed, rv::RendezvousError::IdTaken);
    co_return;
  }
  if (superseded) {
    log()->info("{} se registra de nuevo; la conexión anterior se cierra", client->id.value);
    superseded->connection.close(0, "");
  }
  log()->info("registrado {} ({}) desde {}", client->id.value, fingerprint(client->keys.public_key), text(observed));
  if (script->drop_after_register) client->push(outgoing::Close{});

  auto writer_stream = std::make_shared<transport::SendStream>(std::move(send));
  auto writer_queue = std::make_shared<runtime::Receiver<Outgoing>>(std::move(out_rx));
  auto writer_body = [connection, writer_stream, writer_queue] {
    return client_writer(connection, std::move(*writer_stream), std::move(*writer_queue));
  };
  runtime::AbortOnDrop writer(runtime::spawn(s->executor, std::move(writer_body)));

  for (;;) {
    auto message = co_await sig::read_client(recv);
    if (!message) break;
    if (std::holds_alternative<rv::ClientMsg::KeepAlive>(*message)) {
      ++client->keep_alives;
    } else if (auto* q = std::get_if<rv::ClientMsg::QueryPresence>(&*message)) {
      s->presence(*client, std::move(q->ids));
    } else if (auto* c = std::get_if<rv::ClientMsg::Connect>(&*message)) {
      s->pair(client, c->target);
    } else if (std::holds_alternative<rv::ClientMsg::Register>(*message)) {
      break;  // a second registration ends the connection
    }
  }

  {
    std::lock_guard lock(s->mutex);
    if (auto it = s->online.find(client->id.value); it != s->online.end() && it->second == client) s->online.erase(it);
    if (auto it = s->online_by_keys.find(client->keys); it != s->online_by_keys.end() && it->second == client)
      s->online_by_keys.erase(it);
  }
  client->out.close();
  connection.close(0, "");
  log()->info("desconectado {}", client->id.value);
}

asio::awaitable<void> accept_loop(SharedPtr s) {
  while (auto incoming = co_await s->endpoint.accept()) {
    const auto limit = s->options.limits.max_clients;
    if (limit != 0 && s->connections.load() >= limit) {
      log()->warn("{}: demasiados clientes ({}); conexión rechazada", text(incoming->remote_address()), limit);
      incoming->refuse();
      continue;
    }
    ++s->connections;
    const auto index = s->next_index++;
    auto held = std::make_shared<transport::Incoming>(std::move(*incoming));
    runtime::spawn(s->executor, [s, held, index] { return serve(s, std::move(*held), index); });
  }
}

asio::awaitable<void> save_loop(SharedPtr s) {
  const Clock::duration period = std::chrono::seconds(1);
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (!s->stopped.load()) {
    timer.expires_after(period);
    auto [ec] = co_await timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    if (ec) break;
    s->save_state();  // small, and only when a binding changed
  }
}

}  // namespace

std::expected<std::unique_ptr<Server>, ServerError> Server::start(runtime::Executor executor, Options options) {
  auto s = std::make_shared<Shared>();
  s->executor = executor;
  if (options.state_file) {
    auto loaded = Bindings::load(*options.state_file);
    if (!loaded) return std::unexpected(ServerError{"--state " + loaded.error(), true});
    s->bindings = std::move(*loaded);
  }
  if (options.relay_bind) {
    auto relay = Relay::start(*options.relay_bind, options.timings.relay, options.relay_behaviour);
    if (!relay) return std::unexpected(ServerError{"relay: " + relay.error()});
    s->relay = std::move(*relay);
    s->relay_public = options.relay_public.value_or(s->relay->local_address());
  }

  auto base = transport::endpoint::transport_config();
  if (!base) return std::unexpected(ServerError{base.error().message()});
  auto config = std::make_shared<transport::endpoint::TransportConfig>(**base);
  config->alpn = sig::kAlpn;
  config->max_idle_timeout = options.timings.idle_timeout;
  config->handshake_timeout = std::chrono::seconds(10);
  // Clients ping; the server does not need to.
  config->keep_alive_interval = std::chrono::hours(1);
  config->max_concurrent_bidi_streams = 0;
  config->max_concurrent_uni_streams = 0;
  config->max_datagram_frame_size = 0;
  // Frames are small: small windows keep the memory per client low.
  config->stream_receive_window = 16 * 1024;
  config->connection_receive_window = 32 * 1024;
  config->max_stream_window = 4 * 1024 * 1024 + 64;
  config->max_connection_window = 4 * 1024 * 1024 + 64 * 1024;
  config->stream_send_buffer = 64 * 1024;
  config->datagram_receive_buffer = 0;
  config->datagram_send_buffer = 0;
  config->certificate = options.certificate;
  auto endpoint = transport::endpoint::server_endpoint(executor, options.listen, config);
  if (!endpoint) return std::unexpected(ServerError{endpoint.error().message()});
  s->endpoint = std::move(*endpoint);
  s->options = std::move(options);

  s->accept_task = runtime::spawn(executor, [s] { return accept_loop(s); });
  if (s->options.state_file) s->save_task = runtime::spawn(executor, [s] { return save_loop(s); });
  return std::unique_ptr<Server>(new Server(std::move(s)));
}

Server::~Server() { stop(); }

void Server::stop() {
  if (shared_->stopped.exchange(true)) return;
  shared_->accept_task.abort();
  shared_->save_task.abort();
  shared_->endpoint.close(0, "");
  if (shared_->relay) shared_->relay->stop();
  shared_->save_state();
}

udp::endpoint Server::address() const { return shared_->endpoint.local_address(); }
std::optional<udp::endpoint> Server::relay_address() const { return shared_->relay_public; }
std::optional<udp::endpoint> Server::relay_bound_address() const {
  if (!shared_->relay) return std::nullopt;
  return shared_->relay->local_address();
}

std::vector<DeviceId> Server::online() const {
  std::lock_guard lock(shared_->mutex);
  std::vector<DeviceId> out;
  for (const auto& [id, client] : shared_->online) out.push_back(DeviceId{id});
  return out;
}

std::vector<Server::Seen> Server::seen() const {
  std::lock_guard lock(shared_->mutex);
  return {shared_->seen.begin(), shared_->seen.end()};
}

std::size_t Server::connection_count() const { return shared_->connections.load(); }

std::uint64_t Server::keep_alives(DeviceId id) const {
  std::lock_guard lock(shared_->mutex);
  auto it = shared_->online.find(id.value);
  return it == shared_->online.end() ? 0 : it->second->keep_alives.load();
}

std::size_t Server::relay_sessions() const { return shared_->relay ? shared_->relay->session_count() : 0; }

bool Server::inject(DeviceId id, Outgoing item) {
  std::lock_guard lock(shared_->mutex);
  auto it = shared_->online.find(id.value);
  if (it == shared_->online.end()) return false;
  it->second->push(std::move(item));
  return true;
}

bool Server::drop(DeviceId id) {
  std::shared_ptr<Client> client;
  {
    std::lock_guard lock(shared_->mutex);
    auto it = shared_->online.find(id.value);
    if (it == shared_->online.end()) return false;
    client = it->second;
  }
  client->connection.close(0, "");
  return true;
}

}  // namespace quenlaris::server
