// Waiting from a test's thread for a coroutine run on the runtime.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <type_traits>

#include "runtime/runtime.h"

namespace quenlaris::test {

// Runs `op` on `rt` and waits up to `limit` for its result. An operation still running then
// fails the test and ends the program: a stuck test fails instead of hanging, and nothing is left
// running against the test's stack.
template <class T>
T run_on(runtime::Runtime& rt, asio::awaitable<T> op, std::chrono::seconds limit) {
  auto fut = asio::co_spawn(rt.executor(), std::move(op), asio::use_future);
  if (fut.wait_for(limit) != std::future_status::ready) {
    ADD_FAILURE() << "operation did not finish in " << limit.count() << " s";
    std::abort();
  }
  if constexpr (std::is_void_v<T>) {
    fut.get();
  } else {
    return fut.get();
  }
}

}  // namespace quenlaris::test
