// The goodput of one QUIC stream between two connected ends, measured at the receiver: what the
// transport and relay benchmarks compare their paths by.
#pragma once

#include <asio.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include "transport/endpoint.h"

namespace quenlaris::bench {

// Megabits per second of `total` bytes written in 64 KiB pieces on a stream `sender` opens and
// `receiver` reads to its end; 0 when no stream could be opened or taken.
inline asio::awaitable<double> stream_goodput_mbps(transport::Connection sender, transport::Connection receiver,
                                                   std::size_t total) {
  auto executor = co_await asio::this_coro::executor;
  auto opened = co_await sender.open_bi();
  if (!opened) co_return 0.0;
  const auto start = std::chrono::steady_clock::now();
  auto stream = std::make_shared<transport::BiStream>(std::move(*opened));
  asio::co_spawn(executor, [stream, total]() -> asio::awaitable<void> {
    std::vector<std::uint8_t> chunk(64 * 1024, 0x5a);
    for (std::size_t sent = 0; sent < total; sent += chunk.size()) {
      if (!co_await stream->send.write_all(chunk)) co_return;
    }
    (void)stream->send.finish();
    (void)co_await stream->send.stopped_or_acked();
  }, asio::detached);
  auto accepted = co_await receiver.accept_bi();
  if (!accepted) co_return 0.0;
  std::vector<std::uint8_t> buffer(256 * 1024);
  std::size_t got = 0;
  for (;;) {
    auto read = co_await accepted->recv.read(buffer);
    if (!read || !*read) break;
    got += **read;
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  co_return static_cast<double>(got) * 8.0 / seconds / 1e6;
}

}  // namespace quenlaris::bench
