#include "core/session_select.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "runtime/channel.h"
#include "runtime/runtime.h"

namespace rt = quenlaris::runtime;
namespace sel = quenlaris::core::session_select;

namespace {

// Runs `body` on a strand of the runtime and waits (generously) for its result.
template <class F>
auto run(rt::Runtime& runtime, F body) {
    using R = typename decltype(body(std::declval<asio::any_io_executor>()))::value_type;
    std::promise<R> done;
    auto future = done.get_future();
    asio::any_io_executor strand = asio::make_strand(runtime.executor());
    asio::co_spawn(strand, [&, strand]() -> asio::awaitable<void> { done.set_value(co_await body(strand)); },
                   asio::detached);
    EXPECT_EQ(future.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    return future.get();
}

using IntSource = sel::Source<rt::Receiver<int>, int>;

// Serves two sources, `high` before `low`, until `count` items were handled; records them.
asio::awaitable<std::vector<int>> serve(asio::any_io_executor ex, IntSource& high, IntSource& low,
                                        std::shared_ptr<sel::Wake> wake, std::size_t count) {
    std::vector<int> handled;
    while (handled.size() < count) {
        if (auto v = high.take(ex)) {
            handled.push_back(*v);
            continue;
        }
        if (auto v = low.take(ex)) {
            handled.push_back(*v);
            continue;
        }
        co_await wake->wait_until(sel::Clock::now() + std::chrono::seconds(30));
    }
    co_return handled;
}

}  // namespace

TEST(SessionSelect, ServesHigherPriorityFirstAndKeepsEachSourceInOrder) {
    rt::Runtime runtime(2);
    auto [high_tx, high_rx] = rt::channel<int>(runtime.executor(), 4);
    auto [low_tx, low_rx] = rt::channel<int>(runtime.executor(), 4);
    for (int v : {10, 11, 12}) ASSERT_EQ(low_tx.try_send(v), rt::TrySend::Sent);
    ASSERT_EQ(high_tx.try_send(1), rt::TrySend::Sent);

    auto handled = run(runtime, [&](asio::any_io_executor ex) -> asio::awaitable<std::vector<int>> {
        auto wake = std::make_shared<sel::Wake>(ex);
        IntSource high(std::move(high_rx), wake);
        IntSource low(std::move(low_rx), wake);
        auto first = co_await serve(ex, high, low, wake, 2);
        // Producers that never wait still find room while the loop is busy elsewhere.
        for (int v : {2, 3}) EXPECT_EQ(high_tx.try_send(v), rt::TrySend::Sent);
        auto rest = co_await serve(ex, high, low, wake, 4);
        first.insert(first.end(), rest.begin(), rest.end());
        high.close();
        low.close();
        co_return first;
    });
    // The high source's first item and the low source's first one were both delivered before the
    // loop looked; the loop took the high one first. Each source keeps its own order.
    ASSERT_EQ(handled.size(), 6u);
    EXPECT_EQ(handled[0], 1);
    std::vector<int> high_order, low_order;
    for (int v : handled) (v < 10 ? high_order : low_order).push_back(v);
    EXPECT_EQ(high_order, (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(low_order, (std::vector<int>{10, 11, 12}));
}

TEST(SessionSelect, AWakeBeforeTheWaitIsNotLost) {
    rt::Runtime runtime(1);
    auto waited = run(runtime, [&](asio::any_io_executor ex) -> asio::awaitable<bool> {
        sel::Wake wake(ex);
        wake.notify();
        auto before = sel::Clock::now();
        co_await wake.wait_until(sel::Clock::now() + std::chrono::seconds(60));
        co_return sel::Clock::now() - before < std::chrono::seconds(30);
    });
    EXPECT_TRUE(waited);
}

TEST(SessionSelect, TheEndOfASourceIsSeenAfterItsLastItem) {
    rt::Runtime runtime(2);
    auto [tx, rx] = rt::channel<int>(runtime.executor(), 4);
    ASSERT_EQ(tx.try_send(5), rt::TrySend::Sent);
    tx = rt::Sender<int>{};
    auto seen = run(runtime, [&](asio::any_io_executor ex) -> asio::awaitable<std::vector<int>> {
        auto wake = std::make_shared<sel::Wake>(ex);
        IntSource source(std::move(rx), wake);
        std::vector<int> out;
        while (!source.ended()) {
            if (auto v = source.take(ex)) {
                out.push_back(*v);
                continue;
            }
            co_await wake->wait_until(sel::Clock::now() + std::chrono::seconds(30));
        }
        out.push_back(-1);
        co_return out;
    });
    EXPECT_EQ(seen, (std::vector<int>{5, -1}));
}

TEST(SessionSelect, ClosingEndsAReceiveInFlight) {
    rt::Runtime runtime(2);
    auto [tx, rx] = rt::channel<int>(runtime.executor(), 4);
    auto ended = run(runtime, [&](asio::any_io_executor ex) -> asio::awaitable<bool> {
        auto wake = std::make_shared<sel::Wake>(ex);
        IntSource source(std::move(rx), wake);
        source.arm(ex);
        co_await rt::sleep_for(std::chrono::milliseconds(10));
        source.close();
        co_await wake->wait_until(sel::Clock::now() + std::chrono::seconds(30));
        co_return source.ended();
    });
    EXPECT_TRUE(ended);
    EXPECT_EQ(tx.try_send(1), rt::TrySend::Closed);
}
