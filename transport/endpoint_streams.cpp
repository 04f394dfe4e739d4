// The stream handles: writes kept until acknowledged, reads from the received chunks, finish,
// reset and stop.
#include "transport/endpoint_internal.h"

#include <algorithm>

namespace quenlaris::transport {

using detail::ConnCore;
using detail::wait_until;

// Streams ---------------------------------------------------------------------------------

SendStream::~SendStream() { release(); }

void SendStream::release() {
  if (!conn_) return;
  auto c = conn_->core;
  {
    std::lock_guard lock(c->ep->mu);
    if (auto* s = c->stream(id_)) {
      // Dropped without finish(): end the stream cleanly after what was written.
      if (!s->fin_requested && !s->send_reset && !s->stopped) s->fin_requested = true;
      s->send_released = true;
      c->maybe_erase(id_);
      c->flush();
    }
  }
  conn_.reset();
}

asio::awaitable<std::expected<void, WriteError>> SendStream::write_all(std::span<const std::uint8_t> data) {
  co_return co_await write(data, false);
}

asio::awaitable<std::expected<void, WriteError>> SendStream::write_last(std::span<const std::uint8_t> data) {
  co_return co_await write(data, true);
}

asio::awaitable<std::expected<void, WriteError>> SendStream::write(std::span<const std::uint8_t> data, bool last) {
  if (!conn_) co_return std::unexpected(WriteError{WriteError::Kind::ClosedStream});
  auto c = conn_->core;
  const auto id = id_;
  std::size_t off = 0;
  while (off < data.size() || data.empty()) {
    auto r = co_await wait_until(c, [&]() -> std::optional<std::expected<std::size_t, WriteError>> {
      auto* s = c->stream(id);
      if (c->done() || !c->conn)
        return std::unexpected(WriteError{WriteError::Kind::ConnectionLost, 0, c->lost()});
      if (s && s->stopped) return std::unexpected(WriteError{WriteError::Kind::Stopped, *s->stopped});
      if (!s || s->fin_requested || s->send_reset) return std::unexpected(WriteError{WriteError::Kind::ClosedStream});
      std::uint64_t unacked = s->written - s->acked;
      std::size_t cap = c->cfg->stream_send_buffer;
      if (unacked >= cap) return std::nullopt;
      std::size_t n = std::min<std::size_t>(data.size() - off, cap - static_cast<std::size_t>(unacked));
      if (n > 0) {
        s->chunks.push_back({s->written, std::vector<std::uint8_t>(data.begin() + off, data.begin() + off + n)});
        s->written += n;
      }
      // The end is asked for with the last piece, before the flush that sends it.
      if (last && off + n == data.size()) s->fin_requested = true;
      if (n > 0 || last) c->flush();
      return n;
    });
    if (!r) co_return std::unexpected(r.error());
    off += *r;
    if (data.empty()) break;
  }
  co_return std::expected<void, WriteError>{};
}

std::expected<void, WriteError> SendStream::finish() {
  if (!conn_) return std::unexpected(WriteError{WriteError::Kind::ClosedStream});
  auto c = conn_->core;
  std::lock_guard lock(c->ep->mu);
  auto* s = c->stream(id_);
  if (!s) return std::unexpected(WriteError{WriteError::Kind::ClosedStream});
  if (s->stopped) return {};  // the peer no longer wants the data: nothing left to finish
  if (s->fin_requested || s->send_reset) return std::unexpected(WriteError{WriteError::Kind::ClosedStream});
  if (c->done() || !c->conn) return std::unexpected(WriteError{WriteError::Kind::ConnectionLost, 0, c->lost()});
  s->fin_requested = true;
  c->flush();
  return {};
}

void SendStream::reset(std::uint64_t code) {
  if (!conn_) return;
  auto c = conn_->core;
  std::lock_guard lock(c->ep->mu);
  auto* s = c->stream(id_);
  if (!s || s->send_reset || !c->conn || c->done()) return;
  s->send_reset = true;
  s->chunks.clear();
  ngtcp2_conn_shutdown_stream_write(c->conn, id_, code);
  c->flush();
  c->wake();
}

asio::awaitable<std::expected<void, WriteError>> SendStream::stopped_or_acked() {
  if (!conn_) co_return std::unexpected(WriteError{WriteError::Kind::ClosedStream});
  auto c = conn_->core;
  const auto id = id_;
  co_return co_await wait_until(c, [&]() -> std::optional<std::expected<void, WriteError>> {
    auto* s = c->stream(id);
    if (!s) return std::expected<void, WriteError>{};
    if (s->stopped) return std::unexpected(WriteError{WriteError::Kind::Stopped, *s->stopped});
    if (s->fin_acked || (s->fin_sent && s->ngtcp2_closed)) return std::expected<void, WriteError>{};
    if (s->send_reset) return std::unexpected(WriteError{WriteError::Kind::ClosedStream});
    if (c->done() || !c->conn)
      return std::unexpected(WriteError{WriteError::Kind::ConnectionLost, 0, c->lost()});
    if (s->fin_sent && s->acked == s->written && s->ngtcp2_closed) return std::expected<void, WriteError>{};
    return std::nullopt;
  });
}

RecvStream::~RecvStream() { release(); }

void RecvStream::release() {
  if (!conn_) return;
  auto c = conn_->core;
  {
    std::lock_guard lock(c->ep->mu);
    if (auto* s = c->stream(id_)) {
      if (c->conn && !c->done()) {
        if (s->rx_bytes) ngtcp2_conn_extend_max_offset(c->conn, s->rx_bytes);
        if (!s->rx_fin && !s->rx_reset && !s->rx_stopped) {
          ngtcp2_conn_shutdown_stream_read(c->conn, id_, 0);
          s->rx_stopped = true;
        }
      }
      s->rx.clear();
      s->rx_bytes = 0;
      s->recv_released = true;
      // Settled first: the stream credit it may give back leaves with this flush, not with
      // whatever the connection sends next (nothing, on a link that waits for that credit).
      c->maybe_erase(id_);
      c->flush();
    }
  }
  conn_.reset();
}

asio::awaitable<std::expected<std::optional<std::size_t>, ReadError>> RecvStream::read(std::span<std::uint8_t> out) {
  using R = std::expected<std::optional<std::size_t>, ReadError>;
  if (!conn_) co_return std::unexpected(ReadError{ReadError::Kind::ClosedStream});
  auto c = conn_->core;
  const auto id = id_;
  co_return co_await wait_until(c, [&]() -> std::optional<R> {
    auto* s = c->stream(id);
    if (!s || s->rx_stopped) return R(std::unexpected(ReadError{ReadError::Kind::ClosedStream}));
    if (s->rx_reset) return R(std::unexpected(ReadError{ReadError::Kind::Reset, *s->rx_reset}));
    if (s->rx_bytes > 0 && !out.empty()) {
      std::size_t n = 0;
      while (n < out.size() && !s->rx.empty()) {
        auto& front = s->rx.front();
        std::size_t take = std::min(out.size() - n, front.size() - s->rx_front_pos);
        std::memcpy(out.data() + n, front.data() + s->rx_front_pos, take);
        n += take;
        s->rx_front_pos += take;
        if (s->rx_front_pos == front.size()) {
          s->rx.pop_front();
          s->rx_front_pos = 0;
        }
      }
      s->rx_bytes -= n;
      c->credit(id, n);
      if (s->rx_fin && s->rx_bytes == 0) c->settle(id);
      c->flush();
      return R(std::optional<std::size_t>(n));
    }
    if (s->rx_fin && s->rx_bytes == 0) return R(std::optional<std::size_t>());
    if (out.empty() && s->rx_bytes > 0) return R(std::optional<std::size_t>(0));
    if (c->done() || !c->conn)
      return R(std::unexpected(ReadError{ReadError::Kind::ConnectionLost, 0, c->lost()}));
    return std::nullopt;
  });
}

asio::awaitable<std::expected<void, ReadExactError>> RecvStream::read_exact(std::span<std::uint8_t> out) {
  std::size_t got = 0;
  while (got < out.size()) {
    auto r = co_await read(out.subspan(got));
    if (!r) co_return std::unexpected(ReadExactError{ReadExactError::Kind::Read, got, r.error()});
    if (!*r) co_return std::unexpected(ReadExactError{ReadExactError::Kind::FinishedEarly, got, {}});
    got += **r;
  }
  co_return std::expected<void, ReadExactError>{};
}

asio::awaitable<std::expected<std::vector<std::uint8_t>, ReadExactError>> RecvStream::read_exact_bytes(
    std::size_t length) {
  // The buffer grows by what has arrived, at least 16 KiB and at most 1 MiB at a time: small
  // messages take one allocation, large ones a few copies, and a stalled peer holds no more than
  // it sent plus one step.
  constexpr std::size_t kMinStep = 16 * 1024, kMaxStep = 1024 * 1024;
  std::vector<std::uint8_t> out;
  while (out.size() < length) {
    const std::size_t got = out.size();
    if (got == out.capacity()) out.reserve(got + std::min(length - got, std::clamp(got, kMinStep, kMaxStep)));
    out.resize(out.capacity());
    auto r = co_await read(std::span(out).subspan(got));
    if (!r) co_return std::unexpected(ReadExactError{ReadExactError::Kind::Read, got, r.error()});
    if (!*r) co_return std::unexpected(ReadExactError{ReadExactError::Kind::FinishedEarly, got, {}});
    out.resize(got + **r);
  }
  co_return out;
}

asio::awaitable<std::expected<std::vector<std::uint8_t>, ReadError>> RecvStream::read_to_end(std::size_t limit) {
  std::vector<std::uint8_t> all;
  std::uint8_t buf[16384];
  for (;;) {
    auto r = co_await read(buf);
    if (!r) co_return std::unexpected(r.error());
    if (!*r) co_return all;
    if (all.size() + **r > limit) {
      stop(0);
      co_return std::unexpected(ReadError{ReadError::Kind::ClosedStream});
    }
    all.insert(all.end(), buf, buf + **r);
  }
}

void RecvStream::stop(std::uint64_t code) {
  if (!conn_) return;
  auto c = conn_->core;
  std::lock_guard lock(c->ep->mu);
  auto* s = c->stream(id_);
  if (!s || s->rx_stopped || !c->conn || c->done()) return;
  if (s->rx_bytes) ngtcp2_conn_extend_max_offset(c->conn, s->rx_bytes);
  s->rx.clear();
  s->rx_bytes = 0;
  s->rx_stopped = true;
  ngtcp2_conn_shutdown_stream_read(c->conn, id_, code);
  c->flush();
  c->wake();
}

}  // namespace quenlaris::transport
