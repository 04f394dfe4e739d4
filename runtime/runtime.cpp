#include "runtime/runtime.h"

#include <pthread.h>

#include "runtime/sync.h"

namespace quenlaris::runtime {

Runtime::Runtime(std::size_t workers, std::size_t blocking_threads)
    : context_(), guard_(asio::make_work_guard(context_)), blocking_(blocking_threads ? blocking_threads : 1) {
  if (workers == 0) workers = std::max(1u, std::thread::hardware_concurrency());
  workers_.reserve(workers);
  for (std::size_t i = 0; i < workers; ++i) {
    workers_.emplace_back([this] {
      pthread_setname_np(pthread_self(), "quenlaris");
      for (;;) {
        try {
          context_.run();
          return;
        } catch (...) {
          // A handler that throws must not take the worker down; keep serving.
        }
      }
    });
  }
}

Runtime::~Runtime() { shutdown(); }

void Runtime::shutdown() {
  if (stopped_) return;
  stopped_ = true;
  guard_.reset();
  context_.stop();
  for (auto& t : workers_) {
    if (t.joinable()) t.join();
  }
  blocking_.stop();
  blocking_.join();
}

// ---------------------------------------------------------------------------------------------
// Tasks

struct TaskHandle::State {
  explicit State(Executor ex) : strand(asio::make_strand(ex)) {}
  asio::strand<Executor> strand;
  asio::cancellation_signal signal;  // only touched on the strand
  std::atomic<bool> finished{false};
  std::atomic<bool> aborted{false};
  Notify done;
};

void TaskHandle::abort() const {
  if (!state_ || state_->finished.load() || state_->aborted.exchange(true)) return;
  asio::post(state_->strand, [s = state_] {
    if (!s->finished.load()) s->signal.emit(asio::cancellation_type::all);
  });
}

bool TaskHandle::is_finished() const { return !state_ || state_->finished.load(); }

asio::awaitable<void> TaskHandle::join() const {
  if (!state_) co_return;
  auto s = state_;
  for (;;) {
    auto e = s->done.epoch();
    if (s->finished.load()) co_return;
    co_await s->done.wait_since(e);
  }
}

namespace detail {

TaskHandle spawn_impl(const Executor& ex, std::function<asio::awaitable<void>()> body) {
  auto st = std::make_shared<TaskHandle::State>(ex);
  // Started on the strand so that the slot is bound before anything can emit on it.
  asio::co_spawn(
      st->strand,
      [body = std::move(body)]() mutable -> asio::awaitable<void> { co_await body(); },
      asio::bind_cancellation_slot(st->signal.slot(), [st](std::exception_ptr) {
        st->finished = true;
        st->done.notify_waiters();
      }));
  return TaskHandle(st);
}

}  // namespace detail

asio::awaitable<bool> sleep_for(std::chrono::steady_clock::duration d) {
  asio::steady_timer t(co_await asio::this_coro::executor);
  t.expires_after(d);
  auto [ec] = co_await t.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
  co_return !ec;
}

asio::awaitable<bool> with_timeout(std::chrono::steady_clock::duration limit,
                                   asio::awaitable<void> op) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(limit);
  auto r = co_await (std::move(op) || timer.async_wait(asio::use_awaitable));
  co_return r.index() == 0;
}

// ---------------------------------------------------------------------------------------------
// Notify

namespace {
using Signal = asio::experimental::concurrent_channel<void(std::error_code, bool)>;  // (void(error_code) alone is ambiguous in Asio 1.22)
}

struct Notify::State {
  std::mutex mutex;
  bool permit = false;
  std::uint64_t epoch = 0;
  std::list<std::shared_ptr<Signal>> waiters;    // notified(): first one takes notify_one()
  std::list<std::shared_ptr<Signal>> broadcast;  // wait_since(): woken by notify_waiters()
};

Notify::Notify() : state_(std::make_shared<State>()) {}
Notify::~Notify() = default;

void Notify::notify_one() {
  std::lock_guard lock(state_->mutex);
  while (!state_->waiters.empty()) {
    auto w = std::move(state_->waiters.front());
    state_->waiters.pop_front();
    if (w->try_send(std::error_code{}, true)) return;
  }
  state_->permit = true;
}

void Notify::notify_waiters() {
  std::list<std::shared_ptr<Signal>> woken;
  {
    std::lock_guard lock(state_->mutex);
    ++state_->epoch;
    woken.swap(state_->waiters);
    woken.splice(woken.end(), state_->broadcast);
  }
  for (auto& w : woken) w->try_send(std::error_code{}, true);
}

std::uint64_t Notify::epoch() const {
  std::lock_guard lock(state_->mutex);
  return state_->epoch;
}

namespace {
asio::awaitable<void> wait_on(std::shared_ptr<Notify::State> st, std::shared_ptr<Signal> sig) {
  auto [ec, unused] = co_await sig->async_receive(asio::experimental::as_tuple(asio::use_awaitable));
  (void)unused;
  if (ec) {
    {
      std::lock_guard lock(st->mutex);
      st->waiters.remove(sig);
      st->broadcast.remove(sig);
    }
    if (ec == asio::error::operation_aborted) throw std::system_error(ec);
  }
}
}  // namespace

asio::awaitable<void> Notify::notified() {
  auto st = state_;
  auto sig = std::make_shared<Signal>(co_await asio::this_coro::executor, 1);
  {
    std::lock_guard lock(st->mutex);
    if (st->permit) {
      st->permit = false;
      co_return;
    }
    st->waiters.push_back(sig);
  }
  co_await wait_on(st, sig);
}

asio::awaitable<void> Notify::wait_since(std::uint64_t epoch) {
  auto st = state_;
  auto sig = std::make_shared<Signal>(co_await asio::this_coro::executor, 1);
  {
    std::lock_guard lock(st->mutex);
    if (st->epoch != epoch) co_return;
    st->broadcast.push_back(sig);
  }
  co_await wait_on(st, sig);
}

}  // namespace quenlaris::runtime

// ---------------------------------------------------------------------------------------------
// AsyncMutex

namespace quenlaris::runtime {

namespace {
struct LockWaiter {
  explicit LockWaiter(const Executor& ex) : signal(ex, 1) {}
  Signal signal;
  bool granted = false;  // under the state's mutex
};
}  // namespace

struct AsyncMutex::State {
  std::mutex mutex;
  bool locked = false;
  std::list<std::shared_ptr<LockWaiter>> waiters;

  // Hands the lock to the first waiter, or frees it.
  void release() {
    std::shared_ptr<LockWaiter> next;
    {
      std::lock_guard lock(mutex);
      if (waiters.empty()) {
        locked = false;
        return;
      }
      next = std::move(waiters.front());
      waiters.pop_front();
      next->granted = true;  // the lock stays taken: it now belongs to `next`
    }
    next->signal.try_send(std::error_code{}, true);
  }
};

AsyncMutex::AsyncMutex() : state_(std::make_shared<State>()) {}

void AsyncMutex::Guard::unlock() noexcept {
  if (auto s = std::move(state_)) s->release();
}

bool AsyncMutex::is_locked() const {
  std::lock_guard lock(state_->mutex);
  return state_->locked;
}

std::size_t AsyncMutex::waiting() const {
  std::lock_guard lock(state_->mutex);
  return state_->waiters.size();
}

std::optional<AsyncMutex::Guard> AsyncMutex::try_lock() {
  std::lock_guard lock(state_->mutex);
  if (state_->locked) return std::nullopt;
  state_->locked = true;
  return Guard(state_);
}

asio::awaitable<AsyncMutex::Guard> AsyncMutex::lock() {
  auto st = state_;
  auto waiter = std::make_shared<LockWaiter>(co_await asio::this_coro::executor);
  {
    std::lock_guard lock(st->mutex);
    if (!st->locked) {
      st->locked = true;
      co_return Guard(st);
    }
    st->waiters.push_back(waiter);
  }
  auto [ec, unused] = co_await waiter->signal.async_receive(asio::experimental::as_tuple(asio::use_awaitable));
  (void)unused;
  bool granted;
  {
    std::lock_guard lock(st->mutex);
    granted = waiter->granted;
    if (!granted) st->waiters.remove(waiter);
  }
  if (granted) {
    Guard held(st);
    // Aborted just as the turn came: the guard goes with the unwinding and hands the lock on.
    if (ec) throw std::system_error(ec);
    co_return held;
  }
  throw std::system_error(ec ? ec : std::make_error_code(std::errc::operation_canceled));
}

}  // namespace quenlaris::runtime
