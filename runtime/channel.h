// Bounded channels between tasks, and a one-shot channel.
//
// Built on asio::experimental::concurrent_channel, with the semantics the rest of the program
// relies on:
//   * try_send never waits: Sent, Full or Closed;
//   * send waits for room and fails only when the receiving side is gone;
//   * when every Sender is dropped (or close() is called) the receiver still gets every message
//     queued before, then nullopt: drain, then close. (A bare concurrent_channel::close() would
//     drop buffered messages.)
//   * dropping the Receiver closes the channel for the senders.
#pragma once

#include <asio.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/concurrent_channel.hpp>

#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>
#include <system_error>
#include <utility>

#include "runtime/runtime.h"

namespace quenlaris::runtime {

enum class TrySend { Sent, Full, Closed };

namespace detail {

template <class T>
struct ChannelState {
  using Chan = asio::experimental::concurrent_channel<void(std::error_code, std::optional<T>)>;
  ChannelState(const Executor& ex, std::size_t capacity) : chan(ex, capacity) {}
  Chan chan;
  std::atomic<bool> closing{false};        // no more messages will be sent
  std::atomic<bool> receiver_gone{false};  // nobody takes messages any more
  std::atomic<int> receiving{0};           // receives waiting on the channel

  // Once the runtime has stopped, its pending operations (a receive waiting here among them) are
  // being destroyed with it: the channel is then left alone, since waking a waiter would touch
  // an operation already freed.
  bool runtime_stopped() {
    // The runtime's io_context (and the blocking pool) run on Asio's scheduler service.
    auto& context = asio::query(chan.get_executor(), asio::execution::context);
    return asio::has_service<asio::detail::scheduler>(context) &&
           asio::use_service<asio::detail::scheduler>(context).stopped();
  }

  void close_sending() {
    if (closing.exchange(true)) return;
    if (runtime_stopped()) return;
    // The end marker wakes a receiver that waits on an empty channel. When the buffer is full
    // the marker does not fit, but then the receiver is not waiting and sees `closing` once it
    // has drained the buffer.
    chan.try_send(std::error_code{}, std::optional<T>{});
  }
};

template <class T>
struct SenderCount {
  explicit SenderCount(std::shared_ptr<ChannelState<T>> s) : state(std::move(s)) {}
  ~SenderCount() { state->close_sending(); }
  std::shared_ptr<ChannelState<T>> state;
};

}  // namespace detail

template <class T>
class Sender {
 public:
  Sender() = default;
  explicit Sender(std::shared_ptr<detail::ChannelState<T>> s)
      : count_(std::make_shared<detail::SenderCount<T>>(std::move(s))) {}

  // Never waits. On Full or Closed the value is dropped.
  TrySend try_send(T value) const {
    auto& st = *count_->state;
    if (st.closing.load() || st.receiver_gone.load()) return TrySend::Closed;
    if (st.chan.try_send(std::error_code{}, std::optional<T>(std::move(value)))) return TrySend::Sent;
    return (st.receiver_gone.load() || !st.chan.is_open()) ? TrySend::Closed : TrySend::Full;
  }

  // Waits for room; false when the channel is closed (the value is then dropped).
  asio::awaitable<bool> send(T value) const {
    auto st = count_->state;
    if (st->closing.load() || st->receiver_gone.load()) co_return false;
    auto [ec] = co_await st->chan.async_send(std::error_code{}, std::optional<T>(std::move(value)),
                                             asio::experimental::as_tuple(asio::use_awaitable));
    co_return !ec;
  }

  // Ends the channel for every sender; the receiver drains what is queued.
  void close() const {
    if (count_) count_->state->close_sending();
  }
  bool is_closed() const {
    return !count_ || count_->state->closing.load() || count_->state->receiver_gone.load();
  }
  explicit operator bool() const { return static_cast<bool>(count_); }

 private:
  // Shared by every clone: the last clone dropped closes the sending side.
  std::shared_ptr<detail::SenderCount<T>> count_;
};

template <class T>
class Receiver {
 public:
  Receiver() = default;
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> s) : state_(std::move(s)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& o) noexcept {
    if (this != &o) {
      release();
      state_ = std::move(o.state_);
    }
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() { release(); }

  // The next message without waiting; nullopt when none is queued (see is_finished()).
  std::optional<T> try_recv() {
    if (!state_ || finished_) return std::nullopt;
    bool closing = state_->closing.load();
    std::optional<std::optional<T>> got;
    state_->chan.try_receive([&](std::error_code ec, std::optional<T> v) {
      if (!ec) got.emplace(std::move(v));
    });
    if (got) {
      if (*got) return std::move(*got);
      finished_ = true;  // end marker
      return std::nullopt;
    }
    if (closing) finished_ = true;
    return std::nullopt;
  }

  // The next message, waiting for one; nullopt once the channel is closed and drained.
  asio::awaitable<std::optional<T>> recv() {
    for (;;) {
      if (!state_ || finished_) co_return std::nullopt;
      if (auto v = try_recv()) co_return v;
      if (finished_) co_return std::nullopt;
      // The wait holds the state itself: close() may drop the Receiver's hold (and with it the
      // last one) while this receive waits, and the wake-up still counts itself out.
      auto st = state_;
      ++st->receiving;
      struct Leave {
        std::atomic<int>& n;
        ~Leave() { --n; }
      } leave{st->receiving};
      auto [ec, v] = co_await st->chan.async_receive(asio::experimental::as_tuple(asio::use_awaitable));
      if (ec == asio::error::operation_aborted || ec == asio::experimental::error::channel_cancelled) {
        // Cancelled by the caller (abort or a timeout): hand the cancellation on.
        throw std::system_error(ec);
      }
      if (ec) {
        finished_ = true;
        co_return std::nullopt;
      }
      if (v) co_return v;
      finished_ = true;
      co_return std::nullopt;
    }
  }

  // True once recv() has returned the end of the channel.
  bool is_finished() const { return finished_; }

  // Stops receiving: senders get Closed; queued messages are dropped.
  void close() { release(); }

 private:
  void release() {
    if (state_) {
      state_->receiver_gone = true;
      if (!state_->runtime_stopped()) {
        // close() wakes only waiting receives: a send waiting for room would wait for ever.
        // Senders and receives never wait at once (a send waits only on a full buffer, a receive
        // only on an empty one), so with no receive waiting, cancel() ends just the senders,
        // whose send() then answers false.
        if (state_->receiving.load() == 0) state_->chan.cancel();
        state_->chan.close();
      }
      state_.reset();
    }
  }
  std::shared_ptr<detail::ChannelState<T>> state_;
  bool finished_ = false;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> channel(const Executor& ex, std::size_t capacity) {
  auto st = std::make_shared<detail::ChannelState<T>>(ex, capacity);
  return {Sender<T>(st), Receiver<T>(st)};
}

// A channel for exactly one value. Dropping the sender without sending ends the receiver with
// nullopt.
template <class T>
class OneShotSender {
 public:
  OneShotSender() = default;
  explicit OneShotSender(Sender<T> s) : inner_(std::move(s)) {}
  // False when the receiver is gone or a value was already sent.
  bool send(T value) {
    if (!inner_) return false;
    bool ok = inner_.try_send(std::move(value)) == TrySend::Sent;
    inner_ = Sender<T>{};
    return ok;
  }
  bool is_closed() const { return inner_.is_closed(); }

 private:
  Sender<T> inner_;
};

template <class T>
class OneShotReceiver {
 public:
  OneShotReceiver() = default;
  explicit OneShotReceiver(Receiver<T> r) : inner_(std::move(r)) {}
  asio::awaitable<std::optional<T>> recv() { return inner_.recv(); }
  std::optional<T> try_recv() { return inner_.try_recv(); }

 private:
  Receiver<T> inner_;
};

template <class T>
std::pair<OneShotSender<T>, OneShotReceiver<T>> oneshot(const Executor& ex) {
  auto [s, r] = channel<T>(ex, 1);
  return {OneShotSender<T>(std::move(s)), OneShotReceiver<T>(std::move(r))};
}

}  // namespace quenlaris::runtime
