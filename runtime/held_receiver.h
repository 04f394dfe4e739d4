// A channel's receiving end that several tasks take turns at, each free to give up waiting.
//
// Giving up on a channel receive is not an option (Asio 1.22: a cancelled receive can lose what
// arrived in that instant, and leaves the channel unable to buffer until the next receive). So
// the receiver keeps one receive of its own in flight, started by whoever waits first and never
// cancelled; what it delivers waits in the slot for the next taker. A task that waits with a time
// limit waits for the slot to be filled, which may be abandoned safely.
//
// Typically kept behind an AsyncMutex, so one task at a time is the reader.
#pragma once

#include <asio.hpp>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "runtime/channel.h"
#include "runtime/runtime.h"
#include "runtime/sync.h"

namespace quenlaris::runtime {

template <class T>
class HeldReceiver {
 public:
  HeldReceiver() = default;
  HeldReceiver(Executor executor, Receiver<T> receiver)
      : state_(std::make_shared<State>(std::move(executor), std::move(receiver))) {}
  HeldReceiver(HeldReceiver&&) noexcept = default;
  HeldReceiver& operator=(HeldReceiver&&) noexcept = default;
  ~HeldReceiver() { close(); }

  // The next item: nothing once the channel has ended and everything was taken, or when `limit`
  // passes first (see timed_out()).
  struct Taken {
    std::optional<T> item;
    bool timed_out = false;
  };
  asio::awaitable<Taken> recv_for(std::chrono::steady_clock::duration limit) {
    auto st = state_;
    if (!st) co_return Taken{};
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      const auto epoch = st->filled.epoch();
      {
        std::lock_guard lock(st->mutex);
        if (st->item) {
          Taken out{std::move(st->item), false};
          st->item.reset();
          co_return out;
        }
        if (st->ended) co_return Taken{};
      }
      arm(st);
      const auto now = std::chrono::steady_clock::now();
      if (now >= deadline) co_return Taken{std::nullopt, true};
      auto waiting = st->filled.wait_since(epoch);
      const bool woken = co_await with_timeout(deadline - now, std::move(waiting));
      (void)woken;
    }
  }

  // The next item, waiting as long as it takes; nothing once the channel has ended.
  asio::awaitable<std::optional<T>> recv() {
    auto taken = co_await recv_for(std::chrono::hours(24 * 365 * 100));
    co_return std::move(taken.item);
  }

  // An item that has already arrived, without waiting: the slot's, else one the channel holds
  // when no receive is in flight (one in flight delivers into the slot).
  std::optional<T> try_take() {
    auto st = state_;
    if (!st) return std::nullopt;
    std::lock_guard lock(st->mutex);
    if (st->item) {
      std::optional<T> out = std::move(st->item);
      st->item.reset();
      return out;
    }
    if (st->in_flight || st->ended) return std::nullopt;
    return st->receiver.try_recv();
  }

  // Stops receiving: the senders see the channel closed (at once, or when the receive in flight
  // completes).
  void close() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    state_->ended = true;
    state_->item.reset();
    // A receive in flight keeps the receiver until it completes (closing it under that receive
    // would pull the channel from under it); it closes the receiver then.
    if (!state_->in_flight) state_->receiver.close();
  }

 private:
  struct State {
    State(Executor ex, Receiver<T> r) : executor(std::move(ex)), receiver(std::move(r)) {}
    Executor executor;
    std::mutex mutex;
    Receiver<T> receiver;
    std::optional<T> item;
    bool in_flight = false;
    bool ended = false;
    Notify filled;
  };

  // Starts the one receive, unless one is in flight, an item waits or the channel ended.
  static void arm(const std::shared_ptr<State>& st) {
    {
      std::lock_guard lock(st->mutex);
      if (st->in_flight || st->item || st->ended) return;
      st->in_flight = true;
    }
    asio::co_spawn(st->executor, receive(st), [st](std::exception_ptr error) {
      if (!error) return;
      {
        std::lock_guard lock(st->mutex);
        st->in_flight = false;
        st->ended = true;
      }
      st->filled.notify_waiters();
    });
  }

  // A coroutine function, not a capturing lambda: the state travels as a parameter. Only this
  // receive touches the receiver while it is in flight.
  static asio::awaitable<void> receive(std::shared_ptr<State> st) {
    auto got = co_await st->receiver.recv();
    {
      std::lock_guard lock(st->mutex);
      st->in_flight = false;
      if (got && !st->ended) {
        st->item = std::move(*got);
      } else {
        if (st->ended) st->receiver.close();
        st->ended = true;
      }
    }
    st->filled.notify_waiters();
  }

  std::shared_ptr<State> state_;
};

}  // namespace quenlaris::runtime
