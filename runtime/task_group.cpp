#include "runtime/task_group.h"

#include <algorithm>

namespace quenlaris::runtime {

void TaskGroup::spawn(const Executor& executor, asio::awaitable<void> task) {
    // An awaitable moves only; the spawned body is copyable, so it holds the task by pointer.
    auto held = std::make_shared<asio::awaitable<void>>(std::move(task));
    auto body = [held]() -> asio::awaitable<void> {
        auto running = std::move(*held);
        co_await std::move(running);
    };
    TaskHandle handle = runtime::spawn(executor, std::move(body));
    std::lock_guard lock(mutex_);
    std::erase_if(tasks_, [](const TaskHandle& t) { return t.is_finished(); });
    if (stopped_) handle.abort();
    tasks_.push_back(std::move(handle));
}

void TaskGroup::stop() {
    std::vector<TaskHandle> tasks;
    {
        std::lock_guard lock(mutex_);
        stopped_ = true;
        tasks = tasks_;
    }
    for (const auto& t : tasks) t.abort();
}

asio::awaitable<void> TaskGroup::join() {
    std::vector<TaskHandle> tasks;
    {
        std::lock_guard lock(mutex_);
        tasks = tasks_;
    }
    for (const auto& t : tasks) co_await t.join();
}

std::size_t TaskGroup::running() {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(
        std::count_if(tasks_.begin(), tasks_.end(), [](const TaskHandle& t) { return !t.is_finished(); }));
}

}  // namespace quenlaris::runtime
