// A client registered with a rendezvous server, for the benchmarks: its handle, events and ID.
#pragma once

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <optional>

#include "crypto/identity.h"
#include "runtime/channel.h"
#include "runtime/runtime.h"
#include "transport/endpoint.h"
#include "transport/signaling.h"

namespace bench_rendezvous {

// Runs `op` on the runtime and waits; a stuck benchmark ends with status 1 and says what it
// waited for (std::exit: folders and children go as bench/common/leftovers.h arranges).
template <class T>
T run_on(quenlaris::runtime::Runtime& rt, asio::awaitable<T> op,
         std::chrono::seconds limit = std::chrono::seconds(300), const char* what = "an operation") {
  auto fut = asio::co_spawn(rt.executor(), std::move(op), asio::use_future);
  if (fut.wait_for(limit) != std::future_status::ready) {
    std::fprintf(stderr, "stuck: no end of %s within %lld s\n", what, static_cast<long long>(limit.count()));
    std::exit(1);
  }
  return fut.get();
}

struct Client {
  quenlaris::transport::signaling::Signaling signaling;
  std::shared_ptr<quenlaris::runtime::Receiver<quenlaris::transport::signaling::SignalEvent>> events;
  quenlaris::proto::id::DeviceId id;
};

inline std::optional<Client> register_client(quenlaris::runtime::Runtime& rt, quenlaris::transport::Endpoint endpoint,
                                             asio::ip::udp::endpoint server,
                                             const quenlaris::crypto::identity::Identity& identity) {
  namespace sig = quenlaris::transport::signaling;
  using quenlaris::runtime::Receiver;
  using quenlaris::runtime::Sender;
  auto [tx, rx] = quenlaris::runtime::channel<sig::SignalEvent>(rt.executor(), sig::kEventQueue);
  auto events = std::make_shared<Receiver<sig::SignalEvent>>(std::move(rx));
  auto sender = std::make_shared<Sender<sig::SignalEvent>>(std::move(tx));
  auto got = run_on(rt, [&]() -> asio::awaitable<std::expected<sig::Signaling, quenlaris::transport::TransportError>> {
    co_return co_await sig::Signaling::connect(endpoint, server, identity, std::nullopt, {}, std::move(*sender));
  }());
  if (!got) return std::nullopt;
  auto first = events->try_recv();
  if (!first || !std::holds_alternative<sig::SignalEvent::Registered>(*first)) return std::nullopt;
  return Client{std::move(*got), events, std::get<sig::SignalEvent::Registered>(*first).device_id};
}

// The client's next event, waited for on the runtime. A server on loopback answers in
// milliseconds; `limit` only ends a benchmark that waits for something that cannot come.
inline std::optional<quenlaris::transport::signaling::SignalEvent> next_event(
    quenlaris::runtime::Runtime& rt, const Client& client, std::chrono::seconds limit = std::chrono::seconds(30)) {
  auto events = client.events;
  return run_on(
      rt,
      [events]() -> asio::awaitable<std::optional<quenlaris::transport::signaling::SignalEvent>> {
        co_return co_await events->recv();
      }(),
      limit, "the wait for the server's next event");
}

}  // namespace bench_rendezvous
