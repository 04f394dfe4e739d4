// A group of tasks that must not outlive their owner: each is spawned as a task with an abort
// handle; stopping the group aborts every task (and any spawned later), and joining waits until
// each has unwound. Dropping the group aborts what still runs without waiting.
#pragma once

#include <asio.hpp>

#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "runtime/runtime.h"

namespace quenlaris::runtime {

class TaskGroup {
public:
    TaskGroup() = default;
    ~TaskGroup() { stop(); }
    TaskGroup(const TaskGroup&) = delete;
    TaskGroup& operator=(const TaskGroup&) = delete;

    // Runs `task` as a task of the group on `executor`; once the group is stopped the task is
    // aborted before it does anything.
    void spawn(const Executor& executor, asio::awaitable<void> task);
    // Aborts every task of the group, now and later. Idempotent.
    void stop();
    // Completes when every task spawned so far has ended.
    asio::awaitable<void> join();
    // Tasks that have not ended yet.
    std::size_t running();

private:
    std::mutex mutex_;
    bool stopped_ = false;
    std::vector<TaskHandle> tasks_;
};

// Runs `body` to its end (its result, an error or a cancellation), then stops `group` and waits
// for its tasks with cancellation held off: whoever awaits this sees the end only after every
// task of the group has ended, even when the wait itself was cancelled.
template <class T>
asio::awaitable<T> ending_with(std::shared_ptr<TaskGroup> group, asio::awaitable<T> body) {
    std::exception_ptr thrown;
    std::optional<T> value;
    try {
        value.emplace(co_await std::move(body));
    } catch (...) {
        thrown = std::current_exception();
    }
    co_await asio::this_coro::reset_cancellation_state(asio::disable_cancellation());
    group->stop();
    co_await group->join();
    if (thrown) std::rethrow_exception(thrown);
    co_return std::move(*value);
}

}  // namespace quenlaris::runtime
