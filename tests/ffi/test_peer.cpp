// A direct viewer for the C tests, run as a child process: it dials a host on loopback and prints
// what happens, one line each, so the C program can follow it.
//
//   ql_test_peer --port N [--host IP] [--bind IP] [--password P | --no-password] [--name NAME]
//                [--mode session|close-early|stall|start-early] [--count N] [--seed N]
//
// --seed N gives the viewer a key made from N instead of a fresh one, so that two runs with the
// same seed are the same viewer (one fingerprint) calling twice.
// Lines: "fingerprint F" first, then "auth <outcome>", "started", "disconnected <reason>" and
// finally "end <reason>" or "end error <text>". A line (or the end) on standard input says
// goodbye: the session is let go, as a viewer closing its window does. Modes: close-early opens
// QUIC and closes before the Noise handshake; stall opens `count` QUIC connections and never
// starts the handshake ("stalled K refused R"); start-early sends StartSession right after the
// handshake, before greeting or authenticating; silent opens `count` links at once and never
// greets ("silent K refused R"), then waits for the host to end them ("ended K after MS").
#include <asio.hpp>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <future>
#include <iostream>
#include <string>
#include <thread>

#include "core/viewer.h"
#include "crypto/identity.h"
#include "proto/framing.h"
#include "runtime/channel.h"
#include "runtime/runtime.h"
#include "transport/endpoint.h"
#include "transport/link.h"

namespace {

namespace lk = quenlaris::transport::link;
namespace vw = quenlaris::core::viewer;
namespace pc = quenlaris::proto::control;
using quenlaris::runtime::Runtime;

struct Options {
    std::string host = "127.0.0.1";
    std::string bind = "127.0.0.1";
    std::uint16_t port = 0;
    std::optional<std::string> password;
    std::string name = "Quenlaris/0.4.4 (Visor de prueba)";
    std::string mode = "session";
    int count = 1;
    std::optional<int> seed;
};

std::mutex out_mutex;
void say(const std::string& line) {
    std::lock_guard lock(out_mutex);
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
}

std::string outcome_name(const pc::AuthOutcome& o) {
    using A = pc::AuthOutcome;
    if (std::holds_alternative<A::Accepted>(o)) return "accepted";
    if (std::holds_alternative<A::PendingApproval>(o)) return "pending";
    if (std::holds_alternative<A::Password>(o)) return "password";
    if (std::holds_alternative<A::TooManyAttempts>(o)) return "too-many";
    if (std::holds_alternative<A::NoMethod>(o)) return "no-method";
    if (std::holds_alternative<A::Blocked>(o)) return "blocked";
    return "denied";
}

template <class T>
T wait(std::future<T>& f, std::chrono::seconds limit) {
    if (f.wait_for(limit) != std::future_status::ready) {
        say("end error timeout");
        std::fflush(stdout);
        std::_Exit(3);
    }
    return f.get();
}

// Asio hands results through default-constructed slots: box them.
template <class T>
asio::awaitable<std::optional<T>> boxed(asio::awaitable<T> op) {
    co_return co_await std::move(op);
}

// Waits for one line (or the end) on standard input on a thread of its own.
std::future<void> goodbye_signal() {
    auto done = std::make_shared<std::promise<void>>();
    auto f = done->get_future();
    std::thread([done] {
        std::string line;
        std::getline(std::cin, line);
        done->set_value();
    }).detach();
    return f;
}

int run_session(Runtime& rt, const Options& o, const quenlaris::crypto::identity::Identity& id,
                quenlaris::transport::Endpoint ep, asio::ip::udp::endpoint target) {
    auto linked = asio::co_spawn(rt.executor(), boxed(lk::connect(ep, target, id, std::nullopt)), asio::use_future);
    auto link = std::move(*wait(linked, std::chrono::seconds(30)));
    if (!link) {
        say("end error " + quenlaris::transport::to_string(link.error()));
        return 1;
    }
    if (o.mode == "start-early") {
        pc::ViewerMsg start = pc::ViewerMsg::StartSession{};
        auto body = quenlaris::proto::framing::encode(start);
        auto handle = link->handle;
        auto sent = asio::co_spawn(rt.executor(), handle.send_control(std::move(*body)), asio::use_future);
        (void)wait(sent, std::chrono::seconds(10));
        auto closed = asio::co_spawn(rt.executor(), handle.connection().closed(), asio::use_future);
        auto why = wait(closed, std::chrono::seconds(30));
        say("end closed " + quenlaris::transport::to_string(why));
        return 0;
    }

    vw::ViewerConfig config;
    config.client_name = o.name;
    config.password = o.password;
    auto [in_tx, in_rx] = quenlaris::runtime::channel<quenlaris::proto::input::InputEvent>(rt.executor(), vw::kInputQueue);
    auto [cmd_tx, cmd_rx] = quenlaris::runtime::channel<vw::ViewerCommand>(rt.executor(), vw::kCommandQueue);
    auto [ev_tx, ev_rx] = quenlaris::runtime::channel<vw::ViewerEvent>(rt.executor(), vw::kEventQueue);
    asio::co_spawn(
        rt.executor(),
        [rx = std::move(ev_rx)]() mutable -> asio::awaitable<void> {
            while (auto e = co_await rx.recv()) {
                if (auto* a = std::get_if<vw::ViewerEvent::Auth>(&*e)) say("auth " + outcome_name(a->outcome));
                else if (std::holds_alternative<vw::ViewerEvent::Started>(*e)) say("started");
                else if (auto* d = std::get_if<vw::ViewerEvent::Disconnected>(&*e))
                    say("disconnected " + pc::to_string(d->reason));
            }
        },
        asio::detached);
    vw::ViewerServices services;
    services.blocking = &rt.blocking_pool();
    struct Parts {
        lk::Link link;
        vw::ViewerConfig config;
        quenlaris::runtime::Sender<vw::ViewerEvent> events;
        quenlaris::runtime::Receiver<quenlaris::proto::input::InputEvent> input;
        quenlaris::runtime::Receiver<vw::ViewerCommand> commands;
        vw::ViewerServices services;
    };
    auto parts = std::make_shared<Parts>(Parts{std::move(*link), std::move(config), std::move(ev_tx), std::move(in_rx),
                                               std::move(cmd_rx), std::move(services)});
    auto result = std::make_shared<std::promise<vw::RunResult>>();
    auto finished = result->get_future();
    auto task = quenlaris::runtime::spawn(rt.executor(), [parts, result]() -> asio::awaitable<void> {
        auto r = co_await vw::run(std::move(parts->link), std::move(parts->config), std::move(parts->events),
                                  std::move(parts->input), std::move(parts->commands), std::move(parts->services));
        result->set_value(std::move(r));
    });
    parts.reset();
    auto bye = goodbye_signal();
    for (;;) {
        if (finished.wait_for(std::chrono::milliseconds(50)) == std::future_status::ready) {
            auto r = finished.get();
            if (r) say("end " + pc::to_string(*r));
            else say("end error " + quenlaris::core::session_error::to_string(r.error()));
            return 0;
        }
        if (bye.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready) {
            task.abort();
            auto joined = asio::co_spawn(rt.executor(), task.join(), asio::use_future);
            joined.wait_for(std::chrono::seconds(10));
            // Give the connection's close a moment to reach the host.
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            say("end goodbye");
            return 0;
        }
    }
}

int run_early(Runtime& rt, const Options& o, quenlaris::transport::Endpoint ep, asio::ip::udp::endpoint target) {
    int open = 0, refused = 0;
    std::vector<quenlaris::transport::Connection> held;
    std::vector<std::future<std::expected<quenlaris::transport::Connection, quenlaris::transport::TransportError>>> dials;
    for (int i = 0; i < o.count; ++i)
        dials.push_back(asio::co_spawn(rt.executor(), ep.dial(target, lk::kServerName), asio::use_future));
    for (auto& d : dials) {
        auto c = wait(d, std::chrono::seconds(40));
        if (c) {
            ++open;
            held.push_back(*c);
        } else {
            ++refused;
        }
    }
    if (o.mode == "close-early") {
        for (auto& c : held) c.close(0, "adiós");
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        say("closed " + std::to_string(open) + " refused " + std::to_string(refused));
        return 0;
    }
    say("stalled " + std::to_string(open) + " refused " + std::to_string(refused));
    auto bye = goodbye_signal();
    bye.wait();
    say("end goodbye");
    return 0;
}

int run_silent(Runtime& rt, const Options& o, const quenlaris::crypto::identity::Identity& id,
               quenlaris::transport::Endpoint ep, asio::ip::udp::endpoint target) {
    using Linked = std::expected<lk::Link, quenlaris::transport::TransportError>;
    std::vector<std::future<std::optional<Linked>>> dials;
    for (int i = 0; i < o.count; ++i)
        dials.push_back(asio::co_spawn(rt.executor(), boxed(lk::connect(ep, target, id, std::nullopt)), asio::use_future));
    std::vector<lk::Link> links;
    int refused = 0;
    for (auto& d : dials) {
        auto link = std::move(*wait(d, std::chrono::seconds(60)));
        if (link) links.push_back(std::move(*link));
        else ++refused;
    }
    say("silent " + std::to_string(links.size()) + " refused " + std::to_string(refused));
    const auto since = std::chrono::steady_clock::now();
    int ended = 0;
    for (auto& link : links) {
        auto drained = asio::co_spawn(
            rt.executor(),
            [](lk::ControlRx& rx) -> asio::awaitable<bool> {
                while (co_await rx.recv()) {
                }
                co_return true;
            }(link.receiver.control),
            asio::use_future);
        if (wait(drained, std::chrono::seconds(120))) ++ended;
    }
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since);
    say("ended " + std::to_string(ended) + " after " + std::to_string(ms.count()));
    goodbye_signal().wait();
    say("end goodbye");
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "falta el valor de %s\n", a.c_str());
                std::exit(2);
            }
            return argv[++i];
        };
        if (a == "--port") o.port = static_cast<std::uint16_t>(std::stoi(value()));
        else if (a == "--host") o.host = value();
        else if (a == "--bind") o.bind = value();
        else if (a == "--password") o.password = value();
        else if (a == "--no-password") o.password.reset();
        else if (a == "--name") o.name = value();
        else if (a == "--mode") o.mode = value();
        else if (a == "--count") o.count = std::stoi(value());
        else if (a == "--seed") o.seed = std::stoi(value());
        else {
            std::fprintf(stderr, "argumento desconocido: %s\n", a.c_str());
            return 2;
        }
    }
    Runtime rt(2);
    auto id = quenlaris::crypto::identity::Identity::generate();
    if (!id) return 1;
    if (o.seed) {
        std::array<std::uint8_t, quenlaris::crypto::identity::kKeyLen> secret{};
        for (std::size_t i = 0; i < secret.size(); ++i) secret[i] = static_cast<std::uint8_t>(*o.seed * 31 + i + 1);
        id = quenlaris::crypto::identity::Identity::from_secret(secret);
    }
    say("fingerprint " + id->fingerprint().str());
    auto ep = quenlaris::transport::endpoint::client_endpoint(rt.executor(), {asio::ip::make_address(o.bind), 0});
    if (!ep) {
        say("end error " + quenlaris::transport::to_string(ep.error()));
        return 1;
    }
    const asio::ip::udp::endpoint target{asio::ip::make_address(o.host), o.port};
    int status = (o.mode == "stall" || o.mode == "close-early") ? run_early(rt, o, *ep, target)
                 : o.mode == "silent"                           ? run_silent(rt, o, *id, *ep, target)
                                                                : run_session(rt, o, *id, *ep, target);
    ep->close(0, "adiós");
    std::fflush(stdout);
    // Tasks the runtime still holds end with it.
    std::_Exit(status);
}
