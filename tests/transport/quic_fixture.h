// Test helpers: a runtime, running a coroutine to completion from the test thread, and pairs of
// endpoints on loopback.
#pragma once

#include <optional>

#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "runtime/runtime.h"
#include "support/run_on.h"
#include "transport/endpoint.h"

// ASSERT_* cannot return from a coroutine; these record the failure and co_return.
#define CO_ASSERT_TRUE(cond)                    \
  do {                                          \
    if (!(cond)) {                              \
      ADD_FAILURE() << "failed: " #cond;        \
      co_return;                                \
    }                                           \
  } while (0)
#define CO_ASSERT_FALSE(cond) CO_ASSERT_TRUE(!(cond))

namespace quenlaris::test {

using namespace std::chrono_literals;
namespace tp = quenlaris::transport;
namespace ep = quenlaris::transport::endpoint;
using asio::ip::udp;

inline udp::endpoint loopback(unsigned short port = 0) {
  return udp::endpoint(asio::ip::address_v4::loopback(), port);
}

class QuicTest : public ::testing::Test {
 protected:
  runtime::Runtime rt{2};

  // Runs `op` on the runtime and waits for it (generous limit: a stuck test fails, not hangs).
  template <class T>
  T run(asio::awaitable<T> op, std::chrono::seconds limit = 60s) {
    return run_on(rt, std::move(op), limit);
  }

  tp::Endpoint server(ep::Config cfg = nullptr) {
    auto e = ep::server_endpoint(rt.executor(), loopback(), cfg);
    EXPECT_TRUE(e.has_value()) << (e ? "" : e.error().message());
    return *e;
  }
  tp::Endpoint client(ep::Config cfg = nullptr) {
    auto e = ep::client_endpoint(rt.executor(), loopback(), cfg);
    EXPECT_TRUE(e.has_value()) << (e ? "" : e.error().message());
    return *e;
  }

  static ep::Config config_with(auto change) {
    auto c = std::make_shared<ep::TransportConfig>(**ep::transport_config());
    change(*c);
    return c;
  }

  // Connects `cli` to `srv` and returns both ends once their handshakes completed.
  // Connects `cli` to `srv`, directly or through `via` (the address of a shim in front of it).
  std::pair<tp::Connection, tp::Connection> connect_pair(tp::Endpoint& cli, tp::Endpoint& srv,
                                                         std::optional<udp::endpoint> via = std::nullopt) {
    return run([&]() -> asio::awaitable<std::pair<tp::Connection, tp::Connection>> {
      auto attempt = cli.connect(via.value_or(srv.local_address()), "quenlaris.local");
      EXPECT_TRUE(attempt.has_value()) << (attempt ? "" : attempt.error().message());
      auto in = co_await srv.accept();
      EXPECT_TRUE(in.has_value());
      if (!attempt || !in) std::abort();
      auto s = co_await in->accept();
      EXPECT_TRUE(s.has_value()) << (s ? "" : tp::to_string(s.error()));
      auto c = co_await attempt->established();
      EXPECT_TRUE(c.has_value()) << (c ? "" : tp::to_string(c.error()));
      if (!s || !c) std::abort();
      co_return std::pair{*c, *s};
    }());
  }
};

}  // namespace quenlaris::test
