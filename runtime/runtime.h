// The async runtime: one io_context run by worker threads named "quenlaris", a blocking pool,
// task spawning with abort handles and a timeout helper.
#pragma once

#include <asio.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/experimental/concurrent_channel.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace quenlaris::runtime {

using Executor = asio::any_io_executor;

// Owns the io_context and its worker threads plus the pool for blocking work (files, name
// resolution, platform calls that wait). Destroying it stops both and joins every thread.
class Runtime {
 public:
  // workers = 0: one worker per processor core.
  explicit Runtime(std::size_t workers = 0, std::size_t blocking_threads = 4);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  Executor executor() { return context_.get_executor(); }
  asio::io_context& context() { return context_; }
  asio::thread_pool& blocking_pool() { return blocking_; }
  std::size_t worker_count() const { return workers_.size(); }

  // Stops the workers (pending handlers are dropped) and joins them; idempotent.
  void shutdown();

 private:
  asio::io_context context_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard_;
  asio::thread_pool blocking_;
  std::vector<std::thread> workers_;
  bool stopped_ = false;
};

// Handle of a spawned task. Dropping it detaches the task (it keeps running); abort() cancels
// the operation the task is waiting on and every later one, so the task unwinds.
class TaskHandle {
 public:
  TaskHandle() = default;
  void abort() const;
  bool is_finished() const;
  // Completes when the task has ended (normally, by an error or by abort).
  asio::awaitable<void> join() const;

  struct State;
  explicit TaskHandle(std::shared_ptr<State> s) : state_(std::move(s)) {}

 private:
  std::shared_ptr<State> state_;
};

// Aborts its task when dropped: for tasks that must not outlive their owner.
class AbortOnDrop {
 public:
  AbortOnDrop() = default;
  explicit AbortOnDrop(TaskHandle h) : handle_(std::move(h)) {}
  AbortOnDrop(AbortOnDrop&&) = default;
  AbortOnDrop& operator=(AbortOnDrop&& o) noexcept {
    if (this != &o) {
      handle_.abort();
      handle_ = std::move(o.handle_);
      o.handle_ = TaskHandle{};
    }
    return *this;
  }
  ~AbortOnDrop() { handle_.abort(); }
  const TaskHandle& handle() const { return handle_; }

 private:
  TaskHandle handle_;
};

namespace detail {
struct TaskStateAccess;
TaskHandle spawn_impl(const Executor& ex,
                      std::function<asio::awaitable<void>()> body);
}  // namespace detail

// Starts `body` (a callable returning asio::awaitable<void>) as a task of its own on `ex`.
// The task runs on a strand, so abort() never races with it. Exceptions that escape the task
// (including the cancellation that abort() causes) end it quietly.
template <class F>
TaskHandle spawn(const Executor& ex, F&& body) {
  return detail::spawn_impl(ex, std::function<asio::awaitable<void>()>(std::forward<F>(body)));
}

// Runs a blocking callable on the pool and resumes the caller with its result.
// Not a coroutine itself, so the callable is an ordinary parameter moved once into the task that
// runs on the pool. Callers: build a capturing callable as a named local and move it in; GCC 12
// destroys a temporary created inside a co_await expression twice (a double free).
template <class F>
asio::awaitable<std::invoke_result_t<F>> spawn_blocking(asio::thread_pool& pool, F f) {
  using R = std::invoke_result_t<F>;
  return asio::co_spawn(
      pool.get_executor(),
      [f = std::move(f)]() mutable -> asio::awaitable<R> { co_return f(); },
      asio::use_awaitable);
}

// Sleeps on the caller's executor; false when the wait was cancelled.
asio::awaitable<bool> sleep_for(std::chrono::steady_clock::duration d);

// Waits for `op` at most `limit`; nullopt when the time ran out first (op is then cancelled).
template <class T>
asio::awaitable<std::optional<T>> with_timeout(std::chrono::steady_clock::duration limit,
                                               asio::awaitable<T> op) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(limit);
  auto r = co_await (std::move(op) || timer.async_wait(asio::use_awaitable));
  if (r.index() == 0) co_return std::optional<T>(std::move(std::get<0>(r)));
  co_return std::nullopt;
}

// Same for operations without a result: true when `op` finished in time.
asio::awaitable<bool> with_timeout(std::chrono::steady_clock::duration limit,
                                   asio::awaitable<void> op);

}  // namespace quenlaris::runtime
