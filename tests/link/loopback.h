// Two endpoints on loopback and a link between them, for the link's suites and benchmark.
#pragma once

#include <asio.hpp>

#include <chrono>
#include <future>
#include <optional>
#include <stdexcept>

#include "crypto/identity.h"
#include "runtime/runtime.h"
#include "transport/endpoint.h"
#include "transport/link.h"

namespace quenlaris::test::link {

namespace lk = quenlaris::transport::link;
using quenlaris::crypto::identity::Identity;
using quenlaris::transport::Connection;
using quenlaris::transport::Endpoint;
using quenlaris::transport::TransportError;

// Asio hands results through default-constructed slots: box them.
template <class T>
asio::awaitable<std::optional<T>> boxed(asio::awaitable<T> op) {
    co_return co_await std::move(op);
}

template <class T>
std::future<std::optional<T>> start(runtime::Runtime& rt, asio::awaitable<T> op) {
    return asio::co_spawn(rt.executor(), boxed(std::move(op)), asio::use_future);
}

template <class T>
T wait(std::future<std::optional<T>>& f, std::chrono::seconds limit = std::chrono::seconds(60)) {
    if (f.wait_for(limit) != std::future_status::ready) throw std::runtime_error("operation did not finish in time");
    return std::move(*f.get());
}

// Runs a coroutine on the runtime and waits for its result from the test thread.
template <class T>
T run(runtime::Runtime& rt, asio::awaitable<T> op, std::chrono::seconds limit = std::chrono::seconds(60)) {
    auto f = start(rt, std::move(op));
    return wait(f, limit);
}
inline void run(runtime::Runtime& rt, asio::awaitable<void> op, std::chrono::seconds limit = std::chrono::seconds(60)) {
    auto f = asio::co_spawn(rt.executor(), std::move(op), asio::use_future);
    if (f.wait_for(limit) != std::future_status::ready) throw std::runtime_error("operation did not finish in time");
    f.get();
}

// The next connection the endpoint accepts (a coroutine's parameters live in its frame).
inline asio::awaitable<Connection> accept_one(Endpoint ep) {
    auto incoming = co_await ep.accept();
    if (!incoming) throw std::runtime_error("no incoming connection");
    auto c = co_await incoming->accept();
    if (!c) throw std::runtime_error("accepting failed: " + to_string(c.error()));
    co_return *c;
}

inline asio::ip::udp::endpoint loopback() { return {asio::ip::make_address("127.0.0.1"), 0}; }

// Two QUIC endpoints and one connection between them: `dialer` opened it, `listener` accepted it.
struct ConnectionPair {
    Endpoint dialer_ep, listener_ep;
    Connection dialer, listener;

    static ConnectionPair open(runtime::Runtime& rt, transport::endpoint::Config dialer_cfg = nullptr,
                               transport::endpoint::Config listener_cfg = nullptr,
                               std::optional<asio::ip::udp::endpoint> via = std::nullopt) {
        ConnectionPair p;
        p.listener_ep = *transport::endpoint::server_endpoint(rt.executor(), loopback(), listener_cfg);
        p.dialer_ep = *transport::endpoint::client_endpoint(rt.executor(), loopback(), dialer_cfg);
        auto target = via ? *via : p.listener_ep.local_address();
        auto accepted = asio::co_spawn(rt.executor(), accept_one(p.listener_ep), asio::use_future);
        auto dialed = run(rt, p.dialer_ep.dial(target, lk::kServerName));
        if (!dialed) throw std::runtime_error("dialing failed: " + to_string(dialed.error()));
        p.dialer = *dialed;
        if (accepted.wait_for(std::chrono::seconds(30)) != std::future_status::ready)
            throw std::runtime_error("no connection accepted");
        p.listener = accepted.get();
        return p;
    }
};

// Lets tasks whose links were dropped finish unwinding before the runtime is destroyed.
inline void settle(runtime::Runtime& rt) {
    for (int i = 0; i < 20; ++i) run(rt, [](void) -> asio::awaitable<void> { co_await runtime::sleep_for(std::chrono::milliseconds(10)); }());
}

using LinkResult = std::expected<lk::Link, TransportError>;

// Runs the initiator on one connection and the responder on the other, at the same time.
inline std::pair<LinkResult, LinkResult> handshake(runtime::Runtime& rt, Connection initiator, Connection responder,
                                                   const Identity& initiator_id, const Identity& responder_id,
                                                   std::optional<crypto::identity::PublicKey> expected = std::nullopt) {
    auto resp = start(rt, lk::accept(std::move(responder), responder_id));
    auto init = run(rt, lk::connect_over(std::move(initiator), initiator_id, expected));
    return {std::move(init), wait(resp)};
}

}  // namespace quenlaris::test::link
