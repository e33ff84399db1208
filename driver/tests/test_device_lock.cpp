// The port lock: waiters served in arrival order, waiting without a thread,
// a waiter that gives up when cancelled leaves the queue, one that must not
// stays, and a guard released from another thread hands the lock on.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "driver/device_lock.hpp"
#include "lock_holder.hpp"

namespace e_tarvo_driver::driver {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

// Takes the lock, notes `who`, holds it a moment on the context, releases it.
asio::awaitable<void> take_and_note(
    FifoLock& lock, int who, std::vector<int>& order,
    FifoLock::OnCancel on_cancel = FifoLock::OnCancel::KeepWaiting) {
  auto guard = co_await lock.lock(on_cancel);
  order.push_back(who);
  asio::steady_timer pause(co_await asio::this_coro::executor, 1ms);
  co_await pause.async_wait(asio::use_awaitable);
}

asio::awaitable<void> after(std::chrono::milliseconds delay) {
  asio::steady_timer timer(co_await asio::this_coro::executor, delay);
  co_await timer.async_wait(asio::use_awaitable);
}

TEST(FifoLock, WaitersGetTheLockInArrivalOrder) {
  asio::io_context context;
  FifoLock lock;
  std::vector<int> order;
  LockHolder held(context, lock);
  ASSERT_TRUE(held.owns());
  EXPECT_FALSE(lock.try_lock().owns());
  constexpr int WAITERS = 20;
  for (int i = 0; i < WAITERS; ++i)
    asio::co_spawn(context, take_and_note(lock, i, order), asio::detached);
  ASSERT_TRUE(run_until(context, [&] { return lock.waiting() == WAITERS; }));
  EXPECT_TRUE(order.empty());

  held.unlock();
  ASSERT_TRUE(run_until(context, [&] { return order.size() == WAITERS; }));
  std::vector<int> expected;
  for (int i = 0; i < WAITERS; ++i) expected.push_back(i);
  EXPECT_EQ(order, expected);
  EXPECT_TRUE(lock.try_lock().owns()) << "the last waiter released it";
}

// A waiter cancelled by a "first of two" with a timer.
struct CancelCase {
  const char* name;
  FifoLock::OnCancel on_cancel;
  std::vector<int> order;  // who got the lock, after the holder let go
  friend void PrintTo(const CancelCase& c, std::ostream* os) { *os << c.name; }
};

class CancelledWaiter : public ::testing::TestWithParam<CancelCase> {};

TEST_P(CancelledWaiter, LeavesTheQueueOnlyWhenItMayGiveUp) {
  const auto& c = GetParam();
  asio::io_context context;
  FifoLock lock;
  std::vector<int> order;
  std::optional<std::size_t> winner;  // of the cancelled waiter's race
  LockHolder held(context, lock);
  ASSERT_TRUE(held.owns());
  asio::co_spawn(
      context,
      [&]() -> asio::awaitable<void> {
        auto waiting = take_and_note(lock, 1, order, c.on_cancel);
        auto timer = after(50ms);
        auto outcome = co_await (std::move(waiting) || std::move(timer));
        winner = outcome.index();
      },
      asio::detached);
  asio::co_spawn(context, take_and_note(lock, 2, order), asio::detached);
  ASSERT_TRUE(run_until(context, [&] { return lock.waiting() == 2; }));
  if (c.on_cancel == FifoLock::OnCancel::GiveUp) {
    ASSERT_TRUE(run_until(context, [&] { return lock.waiting() == 1; }))
        << "the cancelled waiter stayed in the queue";
  } else {
    context.restart();
    context.run_for(200ms);  // the timer has long fired
    EXPECT_EQ(lock.waiting(), 2u);
  }

  held.unlock();
  ASSERT_TRUE(run_until(context, [&] { return order.size() == c.order.size(); }));
  context.restart();
  context.run_for(50ms);
  EXPECT_EQ(order, c.order);
  EXPECT_TRUE(lock.try_lock().owns());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CancelledWaiter,
    ::testing::Values(CancelCase{"GiveUpIsSkipped", FifoLock::OnCancel::GiveUp, {2}},
                      CancelCase{
                          "KeepWaitingStillGetsItsTurn", FifoLock::OnCancel::KeepWaiting, {1, 2}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(FifoLock, GuardReleasedOnAnotherThreadResumesTheNextWaiterOnItsContext) {
  asio::io_context context;
  FifoLock lock;
  std::optional<std::thread::id> resumed_on;
  LockHolder held(context, lock);
  ASSERT_TRUE(held.owns());
  asio::co_spawn(
      context,
      [&]() -> asio::awaitable<void> {
        auto guard = co_await lock.lock();
        resumed_on = std::this_thread::get_id();
      },
      asio::detached);
  ASSERT_TRUE(run_until(context, [&] { return lock.waiting() == 1; }));
  std::thread([guard = held.take()]() mutable { guard.unlock(); }).join();
  ASSERT_TRUE(run_until(context, [&] { return resumed_on.has_value(); }));
  EXPECT_EQ(*resumed_on, std::this_thread::get_id());
  EXPECT_TRUE(lock.try_lock().owns());
}

TEST(FifoLock, GrantNeverDeliveredFreesTheLock) {
  FifoLock lock;
  {
    asio::io_context context;
    auto held = lock.try_lock();
    asio::co_spawn(
        context, [&]() -> asio::awaitable<void> { auto guard = co_await lock.lock(); },
        asio::detached);
    ASSERT_TRUE(run_until(context, [&] { return lock.waiting() == 1; }));
    held.unlock();  // the grant is posted to a context that never runs again
  }
  EXPECT_TRUE(lock.try_lock().owns());
}

}  // namespace
}  // namespace e_tarvo_driver::driver
