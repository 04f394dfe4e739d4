#pragma once
// Waiting for the first of several sources without losing what the others delivered.
//
// A session loop looks at its sources in priority order without waiting and only then waits for
// any of them. Racing receives with `||` would throw away a message that arrived on a losing
// source in the same instant; `first_ready` returns every result that completed, and the loop
// keeps the extra ones for its next turns.

#include <asio.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>

#include <exception>
#include <optional>
#include <tuple>
#include <utility>

namespace quenlaris::core::session_select {

namespace detail {

template <class Results, std::size_t... I, class Raw>
void collect(Results& out, Raw& raw, std::index_sequence<I...>) {
    // raw = (order, e0, r0, e1, r1, ...): an operation delivered when its exception is empty.
    ((std::get<1 + 2 * I>(raw) ? void() : void(std::get<I>(out).emplace(std::move(std::get<2 + 2 * I>(raw))))), ...);
}

}  // namespace detail

// Runs the operations together until the first completes, cancels the rest, and returns the
// result of each one that completed (absent for those that were cancelled or failed). Each
// operation must either deliver its value or be cancelled without consuming anything.
template <class... T>
asio::awaitable<std::tuple<std::optional<T>...>> first_ready(asio::awaitable<T>... ops) {
    auto executor = co_await asio::this_coro::executor;
    auto raw = co_await asio::experimental::make_parallel_group(
                   asio::co_spawn(executor, std::move(ops), asio::experimental::deferred)...)
                   .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    std::tuple<std::optional<T>...> out;
    detail::collect(out, raw, std::index_sequence_for<T...>{});
    co_return out;
}

}  // namespace quenlaris::core::session_select
