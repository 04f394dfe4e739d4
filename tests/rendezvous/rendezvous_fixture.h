// A rendezvous server on loopback and real clients registered with it over QUIC.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <thread>
#include <memory>
#include <optional>
#include <vector>

#include "crypto/identity.h"
#include "runtime/channel.h"
#include "runtime/runtime.h"
#include "server/server.h"
#include "support/run_on.h"
#include "transport/endpoint.h"
#include "transport/signaling.h"
#include "transport/tls.h"

namespace quenlaris::test {

using namespace std::chrono_literals;
namespace sig = transport::signaling;
namespace rv = proto::rendezvous;
namespace ep = transport::endpoint;
using asio::ip::udp;
using proto::id::DeviceId;

inline udp::endpoint loopback(unsigned short port = 0) { return {asio::ip::address_v4::loopback(), port}; }

// What a client's event channel delivered, taken by a task that never cancels its receive.
struct EventLog {
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<sig::SignalEvent> events;
  bool ended = false;
};

// One registered client: its endpoint, identity, handle and events.
struct TestClient {
  transport::Endpoint endpoint;
  std::shared_ptr<crypto::identity::Identity> identity;
  std::optional<sig::Signaling> signaling;
  std::shared_ptr<EventLog> log;
  // Set instead of `log` when the test takes events itself.
  std::shared_ptr<runtime::Receiver<sig::SignalEvent>> receiver;
  DeviceId id;
};

class RendezvousTest : public ::testing::Test {
 protected:
  runtime::Runtime rt{2};
  std::unique_ptr<server::Server> server;
  // Where clients made by connect_client bind (another loopback address is another source).
  udp::endpoint client_bind = loopback();

  void TearDown() override {
    if (server) server->stop();
  }

  // Runs `op` on the runtime and waits (a stuck test fails instead of hanging).
  template <class T>
  T run(asio::awaitable<T> op, std::chrono::seconds limit = 30s) {
    return run_on(rt, std::move(op), limit);
  }

  // An in-process server on loopback, with a relay on loopback unless `relay` is false; rate
  // limits off unless set. Null (and a failure recorded) when it did not start.
  std::unique_ptr<server::Server> loopback_server(server::Options options = {}, bool relay = true) {
    options.listen = loopback();
    if (relay && !options.relay_bind) options.relay_bind = loopback();
    options.limits.registrations_per_source = 0;
    options.limits.connects_per_target = 0;
    options.limits.connects_per_requester = 0;
    options.limits.connects_per_source = 0;
    if (options.limits.max_clients == server::Limits{}.max_clients) options.limits.max_clients = 0;
    if (options.new_ids.burst == server::NewIdRules{}.burst) options.new_ids.burst = 0;
    auto started = server::Server::start(rt.executor(), std::move(options));
    EXPECT_TRUE(started.has_value()) << started.error().text;
    return started ? std::move(*started) : nullptr;
  }

  // Starts the test's server (`server`) as loopback_server does.
  void start_server(server::Options options = {}, bool relay = true) {
    server = loopback_server(std::move(options), relay);
    ASSERT_TRUE(server);
  }
  // Starts the test's server with a certificate of its own and returns the pin of its key.
  std::array<std::uint8_t, 32> start_pinned_server() {
    auto cert = transport::tls::ephemeral_certificate();
    auto pin = cert ? transport::tls::certificate_key_pin(cert->chain.front()) : std::unexpected(cert.error());
    if (!pin) {
      ADD_FAILURE() << "no pinned certificate: " << pin.error().message();
      return {};
    }
    server::Options options;
    options.certificate = std::make_shared<const transport::tls::Certificate>(std::move(*cert));
    start_server(std::move(options));
    return *pin;
  }
  void start_server_with(server::ScriptHook hook, server::Options options = {}, bool relay = true) {
    options.script = std::move(hook);
    start_server(std::move(options), relay);
  }

  static std::shared_ptr<crypto::identity::Identity> new_identity() {
    return std::make_shared<crypto::identity::Identity>(std::move(*crypto::identity::Identity::generate()));
  }

  static asio::awaitable<void> pump(std::shared_ptr<runtime::Receiver<sig::SignalEvent>> rx,
                                    std::shared_ptr<EventLog> log) {
    while (auto event = co_await rx->recv()) {
      std::lock_guard lock(log->mutex);
      log->events.push_back(std::move(*event));
      log->changed.notify_all();
    }
    std::lock_guard lock(log->mutex);
    log->ended = true;
    log->changed.notify_all();
  }

  // Registers a client. With `pumped` false the test receives the events itself (`receiver`).
  std::expected<TestClient, transport::TransportError> connect_client(
      std::shared_ptr<crypto::identity::Identity> identity = nullptr, std::optional<DeviceId> saved = std::nullopt,
      std::vector<udp::endpoint> local = {}, sig::ConnectOptions options = {},
      std::optional<udp::endpoint> via = std::nullopt, bool pumped = true) {
    TestClient c;
    c.identity = identity ? identity : new_identity();
    auto made = ep::client_endpoint(rt.executor(), client_bind);
    EXPECT_TRUE(made.has_value());
    c.endpoint = *made;
    auto [tx, rx] = runtime::channel<sig::SignalEvent>(rt.executor(), sig::kEventQueue);
    auto receiver = std::make_shared<runtime::Receiver<sig::SignalEvent>>(std::move(rx));
    const auto target = via ? *via : server->address();
    auto identity_held = c.identity;
    auto endpoint = c.endpoint;
    auto sender = std::make_shared<runtime::Sender<sig::SignalEvent>>(std::move(tx));
    auto result = run([=]() -> asio::awaitable<std::expected<sig::Signaling, transport::TransportError>> {
      co_return co_await sig::Signaling::connect(endpoint, target, *identity_held, saved, local, std::move(*sender),
                                                 options);
    }());
    if (!result) return std::unexpected(result.error());
    c.signaling = std::move(*result);
    // Registered was delivered before connect returned.
    auto first = receiver->try_recv();
    EXPECT_TRUE(first.has_value());
    if (first) {
      auto* reg = std::get_if<sig::SignalEvent::Registered>(&*first);
      EXPECT_NE(reg, nullptr) << sig::debug_string(*first);
      if (reg) c.id = reg->device_id;
    }
    if (pumped) {
      c.log = std::make_shared<EventLog>();
      runtime::spawn(rt.executor(), [receiver, log = c.log] { return pump(receiver, log); });
    } else {
      c.receiver = receiver;
    }
    return c;
  }

  TestClient registered(std::shared_ptr<crypto::identity::Identity> identity = nullptr,
                        std::optional<DeviceId> saved = std::nullopt, std::vector<udp::endpoint> local = {},
                        sig::ConnectOptions options = {}) {
    auto c = connect_client(std::move(identity), saved, std::move(local), options);
    EXPECT_TRUE(c.has_value()) << (c ? "" : c.error().message());
    if (!c) std::abort();
    return std::move(*c);
  }

  // The next event, or nullopt when the channel ended or nothing came within `wait`.
  static std::optional<sig::SignalEvent> next_event(TestClient& c, std::chrono::milliseconds wait = 5000ms) {
    std::unique_lock lock(c.log->mutex);
    c.log->changed.wait_for(lock, wait, [&] { return !c.log->events.empty() || c.log->ended; });
    if (c.log->events.empty()) return std::nullopt;
    auto event = std::move(c.log->events.front());
    c.log->events.pop_front();
    return event;
  }

  // True when the event channel ended with no event left within `wait`.
  static bool events_ended(TestClient& c, std::chrono::milliseconds wait = 5000ms) {
    std::unique_lock lock(c.log->mutex);
    c.log->changed.wait_for(lock, wait, [&] { return c.log->ended; });
    return c.log->ended && c.log->events.empty();
  }

  std::vector<DeviceId> presence(TestClient& c, std::vector<DeviceId> ids) {
    c.signaling->request_presence(std::move(ids));
    auto event = next_event(c);
    EXPECT_TRUE(event.has_value());
    if (!event) return {};
    auto* p = std::get_if<sig::SignalEvent::Presence>(&*event);
    EXPECT_NE(p, nullptr) << sig::debug_string(*event);
    return p ? p->online : std::vector<DeviceId>{};
  }

  template <class Pred>
  static bool eventually(Pred pred, std::chrono::milliseconds limit = 5000ms) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (pred()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return pred();
  }
};

}  // namespace quenlaris::test
