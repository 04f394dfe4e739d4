#include <gtest/gtest.h>
#include <pthread.h>

#include <future>
#include <string>
#include <vector>

#include "runtime/channel.h"
#include "runtime/runtime.h"
#include "support/run_on.h"
#include "runtime/sync.h"
#include "runtime/task_group.h"

namespace quenlaris::runtime {
namespace {

using namespace std::chrono_literals;

class RuntimeTest : public ::testing::Test {
 protected:
  Runtime rt{2};

  template <class T>
  T run(asio::awaitable<T> op) {
    return test::run_on(rt, std::move(op), 30s);
  }
};

TEST_F(RuntimeTest, WorkersAreNamedAndBlockingWorkRunsOnThePool) {
  EXPECT_EQ(rt.worker_count(), 2u);
  auto [worker, blocking_differs] = run([&]() -> asio::awaitable<std::pair<std::string, bool>> {
    char name[32] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    auto me = std::this_thread::get_id();
    auto other = co_await spawn_blocking(rt.blocking_pool(), [] { return std::this_thread::get_id(); });
    co_return std::pair{std::string(name), other != me};
  }());
  EXPECT_EQ(worker, "quenlaris");
  EXPECT_TRUE(blocking_differs);
}

TEST_F(RuntimeTest, BlockingWorkKeepsWhatItCapturedIntact) {
  // Captured heap state is moved to the pool exactly once. Callables are named locals: GCC 12
  // destroys a temporary built inside a co_await expression twice.
  std::string name(64, 'q');
  std::vector<int> numbers(1000, 7);
  auto [text, sum] = run([&]() -> asio::awaitable<std::pair<std::string, int>> {
    auto append = [name] { return name + "!"; };
    auto t = co_await spawn_blocking(rt.blocking_pool(), std::move(append));
    int total = 0;
    auto add = [numbers, &total] {
      for (int n : numbers) total += n;
    };
    co_await spawn_blocking(rt.blocking_pool(), std::move(add));
    co_return std::pair{t, total};
  }());
  EXPECT_EQ(text, std::string(64, 'q') + "!");
  EXPECT_EQ(sum, 7000);
}

TEST_F(RuntimeTest, ChannelTrySendReportsFullAndClosed) {
  auto [tx, rx] = channel<int>(rt.executor(), 2);
  EXPECT_EQ(tx.try_send(1), TrySend::Sent);
  EXPECT_EQ(tx.try_send(2), TrySend::Sent);
  EXPECT_EQ(tx.try_send(3), TrySend::Full);
  EXPECT_EQ(rx.try_recv(), 1);
  EXPECT_EQ(tx.try_send(4), TrySend::Sent);
  rx.close();
  EXPECT_EQ(tx.try_send(5), TrySend::Closed);
  EXPECT_FALSE(run(tx.send(6)));
}

TEST_F(RuntimeTest, ClosingDrainsQueuedMessagesFirst) {
  // Dropping every sender, with the buffer full or not, still delivers what was queued.
  for (std::size_t queued : {0u, 1u, 3u}) {
    auto [tx, rx] = channel<int>(rt.executor(), 3);
    for (std::size_t i = 0; i < queued; ++i) ASSERT_EQ(tx.try_send(static_cast<int>(i)), TrySend::Sent);
    auto clone = tx;
    tx = Sender<int>{};
    EXPECT_FALSE(clone.is_closed());  // one sender is left
    clone = Sender<int>{};
    auto got = run([&]() -> asio::awaitable<std::vector<int>> {
      std::vector<int> all;
      while (auto v = co_await rx.recv()) all.push_back(*v);
      co_return all;
    }());
    EXPECT_EQ(got.size(), queued);
    for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], static_cast<int>(i));
    EXPECT_TRUE(rx.is_finished());
  }
}

TEST_F(RuntimeTest, SendWaitsForRoomAndReceiverWaitsForMessages) {
  auto [tx, rx] = channel<int>(rt.executor(), 1);
  auto result = run([&]() -> asio::awaitable<std::vector<int>> {
    auto ex = co_await asio::this_coro::executor;
    // The producer outruns the capacity of 1: every send waits for room, nothing is lost.
    asio::co_spawn(ex, [tx = tx]() -> asio::awaitable<void> {
      for (int i = 0; i < 100; ++i) co_await tx.send(i);
    }, asio::detached);
    tx = Sender<int>{};
    std::vector<int> all;
    while (auto v = co_await rx.recv()) all.push_back(*v);
    co_return all;
  }());
  ASSERT_EQ(result.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(result[i], i);
}

TEST_F(RuntimeTest, ASendWaitingForRoomEndsWhenTheReceiverGoes) {
  auto [tx, rx] = channel<int>(rt.executor(), 1);
  auto rxp = std::make_shared<Receiver<int>>(std::move(rx));
  std::promise<void> full;
  auto sent = std::make_shared<std::promise<bool>>();
  spawn(rt.executor(), [tx = tx, &full, sent]() -> asio::awaitable<void> {
    co_await tx.send(1);
    // Posted on the task's own strand, this runs only once the send below is waiting.
    auto ex = co_await asio::this_coro::executor;
    asio::post(ex, [&full] { full.set_value(); });
    bool ok = co_await tx.send(2);  // no room: waits for the receiver
    sent->set_value(ok);
  });
  full.get_future().wait();
  auto answer = sent->get_future();
  rxp.reset();
  // Dropping the receiver answers the waiting send (false: nothing took the value); the limit
  // only keeps a regression from hanging the suite.
  ASSERT_EQ(answer.wait_for(30s), std::future_status::ready);
  EXPECT_FALSE(answer.get());
}

TEST_F(RuntimeTest, AReceiveWaitingWhenItsReceiverClosesEndsCleanly) {
  auto [tx, rx] = channel<int>(rt.executor(), 1);
  auto rxp = std::make_shared<Receiver<int>>(std::move(rx));
  auto strand = asio::make_strand(rt.executor());
  auto got = std::make_shared<std::promise<std::optional<int>>>();
  spawn(strand, [rxp, got]() -> asio::awaitable<void> {
    auto v = co_await rxp->recv();
    got->set_value(v);
  });
  // Queued behind the task on the same strand, so the receive is waiting by then; closing the
  // receiver and dropping the sender leaves the waiting receive as the channel's only holder.
  asio::post(strand, [rxp, tx = std::move(tx)]() mutable {
    rxp->close();
    tx = Sender<int>{};
  });
  auto answer = got->get_future();
  ASSERT_EQ(answer.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(answer.get(), std::nullopt);
}

TEST_F(RuntimeTest, OneShotDeliversOnceOrEndsWhenDropped) {
  auto [tx, rx] = oneshot<std::string>(rt.executor());
  EXPECT_TRUE(tx.send("hola"));
  EXPECT_FALSE(tx.send("otra"));
  EXPECT_EQ(run(rx.recv()), "hola");
  EXPECT_EQ(run(rx.recv()), std::nullopt);

  auto [tx2, rx2] = oneshot<int>(rt.executor());
  { auto gone = std::move(tx2); }
  EXPECT_EQ(run(rx2.recv()), std::nullopt);
}

TEST_F(RuntimeTest, NotifyKeepsOnePermitAndWakesWaiters) {
  Notify n;
  n.notify_one();
  n.notify_one();  // permits do not add up
  run(n.notified());
  EXPECT_FALSE(run(with_timeout(100ms, n.notified())));
  // A waiter is woken by a notification that comes later.
  auto done = run([&]() -> asio::awaitable<bool> {
    auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(ex, [&]() -> asio::awaitable<void> {
      co_await sleep_for(20ms);
      n.notify_one();
    }, asio::detached);
    co_return co_await with_timeout(20s, n.notified());
  }());
  EXPECT_TRUE(done);
}

TEST_F(RuntimeTest, WatchSeesLatestValueAndSenderGone) {
  auto [tx, rx] = watch<int>(1);
  EXPECT_EQ(rx.borrow(), 1);
  EXPECT_FALSE(rx.has_changed());
  tx.send(2);
  tx.send(3);
  EXPECT_TRUE(run(rx.changed()));
  EXPECT_EQ(rx.borrow_and_update(), 3);
  auto other = tx.subscribe();
  { auto gone = std::move(tx); }
  EXPECT_FALSE(run(rx.changed()));
  EXPECT_EQ(other.borrow(), 3);
}

TEST_F(RuntimeTest, AbortEndsATaskWaitingOnAChannel) {
  auto [tx, rx] = channel<int>(rt.executor(), 1);
  std::atomic<bool> reached_end{false};
  auto task = spawn(rt.executor(), [&, rx = std::make_shared<Receiver<int>>(std::move(rx))]() -> asio::awaitable<void> {
    co_await rx->recv();  // waits forever: nobody sends
    reached_end = true;
  });
  EXPECT_FALSE(task.is_finished());
  task.abort();
  run(task.join());
  EXPECT_TRUE(task.is_finished());
  EXPECT_FALSE(reached_end.load());

  // A task that runs to its end finishes without abort.
  auto quick = spawn(rt.executor(), []() -> asio::awaitable<void> { co_return; });
  run(quick.join());
  EXPECT_TRUE(quick.is_finished());
  {
    AbortOnDrop guard(spawn(rt.executor(), []() -> asio::awaitable<void> { co_await sleep_for(1h); }));
    task = guard.handle();
  }
  run(task.join());
  EXPECT_TRUE(task.is_finished());
}

// Sets its flag when the frame holding it is destroyed.
struct GoneMark {
  std::atomic<bool>* flag;
  ~GoneMark() { *flag = true; }
};

// A group member that needs a moment to unwind: an aborted task still waits for the blocking
// job it started.
asio::awaitable<void> slow_member(asio::thread_pool* pool, std::atomic<bool>* gone) {
  GoneMark mark{gone};
  auto slow = [] { std::this_thread::sleep_for(300ms); };
  co_await spawn_blocking(*pool, std::move(slow));
  co_await sleep_for(1h);
}

asio::awaitable<int> sleeps_long() {
  co_await sleep_for(1h);
  co_return 1;
}

asio::awaitable<void> owner(std::shared_ptr<TaskGroup> group, asio::thread_pool* pool, std::atomic<bool>* gone,
                            std::promise<void>* spawned) {
  group->spawn(co_await asio::this_coro::executor, slow_member(pool, gone));
  spawned->set_value();
  auto ending = ending_with(group, sleeps_long());
  (void)co_await std::move(ending);
}

TEST_F(RuntimeTest, AnAbortedOwnerEndsOnlyAfterEveryTaskOfItsGroup) {
  auto group = std::make_shared<TaskGroup>();
  std::atomic<bool> gone{false};
  std::promise<void> spawned;
  auto task = spawn(rt.executor(), [group, pool = &rt.blocking_pool(), gone = &gone, spawned = &spawned] {
    return owner(group, pool, gone, spawned);
  });
  spawned.get_future().wait();
  task.abort();
  run(task.join());
  EXPECT_TRUE(gone.load());  // the member's frame was gone before the owner was seen to end
  EXPECT_EQ(group->running(), 0u);

  // A task spawned into a stopped group is aborted before it does anything.
  std::atomic<bool> late_gone{false};
  group->spawn(rt.executor(), slow_member(&rt.blocking_pool(), &late_gone));
  run(group->join());
  EXPECT_TRUE(late_gone.load());
}

}  // namespace
}  // namespace quenlaris::runtime
