// Wake-ups between tasks: Notify (a wake-up with one stored permit) and Watch (a shared value
// whose changes can be awaited).
#pragma once

#include <asio.hpp>

#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "runtime/runtime.h"

namespace quenlaris::runtime {

// notify_one() wakes one waiting task, or, when none waits, lets the next notified() return at
// once (one stored permit, like a binary semaphore). notify_waiters() wakes every task waiting
// now and stores nothing. notified() is cancellable (abort, timeouts).
class Notify {
 public:
  Notify();
  ~Notify();
  Notify(const Notify&) = delete;
  Notify& operator=(const Notify&) = delete;

  void notify_one();
  void notify_waiters();
  asio::awaitable<void> notified();

  // For wait loops that test a condition under their own lock: read epoch() before testing,
  // and wait_since(e) returns at once if any notify_waiters() happened after epoch() gave e.
  std::uint64_t epoch() const;
  asio::awaitable<void> wait_since(std::uint64_t epoch);

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// A value with change notification. One sender; any number of receivers, each with its own
// record of which version it has seen.
template <class T>
class WatchSender;
template <class T>
class WatchReceiver;

namespace detail {
template <class T>
struct WatchState {
  explicit WatchState(T v) : value(std::move(v)) {}
  mutable std::mutex mutex;
  T value;
  std::uint64_t version = 0;
  bool sender_alive = true;
  Notify changed;
};
}  // namespace detail

template <class T>
class WatchReceiver {
 public:
  explicit WatchReceiver(std::shared_ptr<detail::WatchState<T>> s)
      : state_(std::move(s)), seen_(current_version()) {}

  // The current value (marks it seen).
  T borrow_and_update() {
    std::lock_guard lock(state_->mutex);
    seen_ = state_->version;
    return state_->value;
  }
  T borrow() const {
    std::lock_guard lock(state_->mutex);
    return state_->value;
  }
  bool has_changed() const { return current_version() != seen_; }

  // Waits until the value differs from the one last seen; false when the sender is gone.
  asio::awaitable<bool> changed() {
    for (;;) {
      std::uint64_t e = state_->changed.epoch();
      {
        std::lock_guard lock(state_->mutex);
        if (state_->version != seen_) {
          seen_ = state_->version;
          co_return true;
        }
        if (!state_->sender_alive) co_return false;
      }
      co_await state_->changed.wait_since(e);
    }
  }

 private:
  std::uint64_t current_version() const {
    std::lock_guard lock(state_->mutex);
    return state_->version;
  }
  std::shared_ptr<detail::WatchState<T>> state_;
  std::uint64_t seen_;
};

template <class T>
class WatchSender {
 public:
  explicit WatchSender(std::shared_ptr<detail::WatchState<T>> s) : state_(std::move(s)) {}
  WatchSender(WatchSender&&) noexcept = default;
  WatchSender& operator=(WatchSender&&) noexcept = default;
  ~WatchSender() {
    if (!state_) return;
    {
      std::lock_guard lock(state_->mutex);
      state_->sender_alive = false;
    }
    state_->changed.notify_waiters();
  }

  void send(T v) {
    {
      std::lock_guard lock(state_->mutex);
      state_->value = std::move(v);
      ++state_->version;
    }
    state_->changed.notify_waiters();
  }
  // Changes the value in place; notifies only when `f` returns true.
  template <class F>
  void send_if_modified(F&& f) {
    bool modified;
    {
      std::lock_guard lock(state_->mutex);
      modified = f(state_->value);
      if (modified) ++state_->version;
    }
    if (modified) state_->changed.notify_waiters();
  }
  T borrow() const {
    std::lock_guard lock(state_->mutex);
    return state_->value;
  }
  WatchReceiver<T> subscribe() const { return WatchReceiver<T>(state_); }

 private:
  std::shared_ptr<detail::WatchState<T>> state_;
};

template <class T>
std::pair<WatchSender<T>, WatchReceiver<T>> watch(T initial) {
  auto st = std::make_shared<detail::WatchState<T>>(std::move(initial));
  return {WatchSender<T>(st), WatchReceiver<T>(st)};
}


// A lock held across waits. lock() waits its turn (first come, first served); the Guard it gives
// releases the lock when it goes, on every way out of the holder, an aborted task included. A
// waiter aborted before its turn leaves the queue; one aborted just as its turn came takes the
// lock and hands it on at once.
class AsyncMutex {
 public:
  class Guard;

  AsyncMutex();
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  asio::awaitable<Guard> lock();
  // The lock when it is free now.
  std::optional<Guard> try_lock();
  bool is_locked() const;
  // How many wait for their turn; turns go in the order the waits began.
  std::size_t waiting() const;

  struct State;

  class Guard {
   public:
    Guard() = default;
    explicit Guard(std::shared_ptr<State> s) : state_(std::move(s)) {}
    Guard(Guard&& o) noexcept : state_(std::move(o.state_)) {}
    Guard& operator=(Guard&& o) noexcept {
      if (this != &o) {
        unlock();
        state_ = std::move(o.state_);
      }
      return *this;
    }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() { unlock(); }
    void unlock() noexcept;
    explicit operator bool() const { return static_cast<bool>(state_); }

   private:
    std::shared_ptr<State> state_;
  };

 private:
  std::shared_ptr<State> state_;
};

}  // namespace quenlaris::runtime
