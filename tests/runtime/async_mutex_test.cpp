// The lock held across waits and the receiver several tasks take turns at.
#include <gtest/gtest.h>

#include <future>

#include "runtime/channel.h"
#include "runtime/held_receiver.h"
#include "runtime/runtime.h"
#include "support/run_on.h"
#include "runtime/sync.h"

namespace quenlaris::runtime {
namespace {

using namespace std::chrono_literals;

class AsyncMutexTest : public ::testing::Test {
 protected:
  Runtime rt{2};

  template <class T>
  T run(asio::awaitable<T> op) {
    return test::run_on(rt, std::move(op), 30s);
  }

  template <class Pred>
  static bool eventually(Pred pred) {
    for (int i = 0; i < 500; ++i) {
      if (pred()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return pred();
  }
};

TEST_F(AsyncMutexTest, HoldersNeverOverlapAndTakeTurnsInOrder) {
  AsyncMutex mutex;
  std::atomic<int> inside{0}, peak{0};
  std::mutex order_mutex;
  std::vector<int> order;
  std::vector<TaskHandle> tasks;
  auto first = mutex.try_lock();
  ASSERT_TRUE(first.has_value());
  for (int i = 0; i < 8; ++i) {
    tasks.push_back(spawn(rt.executor(), [&, i]() -> asio::awaitable<void> {
      auto guard = co_await mutex.lock();
      const int now = ++inside;
      int seen = peak.load();
      while (now > seen && !peak.compare_exchange_weak(seen, now)) {
      }
      {
        std::lock_guard lock(order_mutex);
        order.push_back(i);
      }
      co_await sleep_for(2ms);
      --inside;
    }));
    // Turns follow the order the waits began, so each task starts waiting before the next comes.
    ASSERT_TRUE(eventually([&] { return mutex.waiting() == static_cast<std::size_t>(i + 1); }));
  }
  first.reset();
  for (auto& t : tasks) run(t.join());
  EXPECT_EQ(peak.load(), 1);
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7}));
  EXPECT_FALSE(mutex.is_locked());
}

TEST_F(AsyncMutexTest, AnAbortedHolderOrWaiterLeavesTheLockUsable) {
  AsyncMutex mutex;
  // A holder aborted while it waits on something else releases the lock.
  auto holder = spawn(rt.executor(), [&]() -> asio::awaitable<void> {
    auto guard = co_await mutex.lock();
    co_await sleep_for(1h);
  });
  ASSERT_TRUE(eventually([&] { return mutex.is_locked(); }));
  // A waiter aborted before its turn leaves the queue.
  auto waiter = spawn(rt.executor(), [&]() -> asio::awaitable<void> {
    auto guard = co_await mutex.lock();
    ADD_FAILURE() << "an aborted waiter got the lock";
  });
  std::this_thread::sleep_for(20ms);
  waiter.abort();
  run(waiter.join());
  holder.abort();
  run(holder.join());
  EXPECT_TRUE(eventually([&] { return !mutex.is_locked(); }));
  auto again = run([&]() -> asio::awaitable<bool> {
    auto guard = co_await mutex.lock();
    co_return static_cast<bool>(guard);
  }());
  EXPECT_TRUE(again);
}

TEST_F(AsyncMutexTest, WaitingWithALimitNeverLosesAnItem) {
  auto [tx, rx] = channel<int>(rt.executor(), 8);
  HeldReceiver<int> held(rt.executor(), std::move(rx));
  // Many short waits that give up, with items arriving in between: every item comes out once,
  // in order, and the channel still buffers (a cancelled receive would break try_send).
  std::vector<int> got;
  int next = 0;
  for (int round = 0; round < 50; ++round) {
    auto taken = run(held.recv_for(1ms));
    if (taken.item) got.push_back(*taken.item);
    if (round % 3 == 0) {
      EXPECT_EQ(tx.try_send(next), TrySend::Sent);
      ++next;
    }
  }
  for (;;) {
    auto taken = run(held.recv_for(50ms));
    if (!taken.item) {
      EXPECT_TRUE(taken.timed_out);
      break;
    }
    got.push_back(*taken.item);
  }
  std::vector<int> want(next);
  for (int i = 0; i < next; ++i) want[i] = i;
  EXPECT_EQ(got, want);
  // The end: every sender gone.
  tx = Sender<int>{};
  auto end = run(held.recv_for(1s));
  EXPECT_FALSE(end.item);
  EXPECT_FALSE(end.timed_out);
}

}  // namespace
}  // namespace quenlaris::runtime
