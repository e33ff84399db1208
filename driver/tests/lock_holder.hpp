// For tests of the port lock and of the jobs that wait for it: running a
// context until a condition holds, and the test's own hold on a lock, given
// back however the test ends.
#pragma once

#include <chrono>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>

#include "driver/device_lock.hpp"

namespace e_tarvo_driver::driver {

// Runs the context until `done` holds or 10 s have passed.
template <class Done>
bool run_until(boost::asio::io_context& context, Done done) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done() && std::chrono::steady_clock::now() < until) {
    context.restart();
    context.run_for(std::chrono::milliseconds(10));
  }
  return done();
}

// The test's own hold on `lock`. However the test ends (an assertion may end
// it while coroutines wait), the lock is given back and the context runs
// until no coroutine waits for the lock or holds it: a waiter left in the
// queue, or a grant left posted, would outlive the context or the lock it
// refers to.
class LockHolder {
 public:
  LockHolder(boost::asio::io_context& context, FifoLock& lock)
      : context_(context), lock_(lock), held_(lock.try_lock()) {}
  ~LockHolder() {
    held_.unlock();
    EXPECT_TRUE(run_until(context_, [this] { return lock_.waiting() == 0; }))
        << "coroutines still wait for the lock";
    EXPECT_TRUE(run_until(context_, [this] { return lock_.try_lock().owns(); }))
        << "a coroutine still holds the lock";
  }
  LockHolder(const LockHolder&) = delete;
  LockHolder& operator=(const LockHolder&) = delete;

  bool owns() const { return held_.owns(); }
  void unlock() { held_.unlock(); }
  FifoLock::Guard take() { return std::move(held_); }

 private:
  boost::asio::io_context& context_;
  FifoLock& lock_;
  FifoLock::Guard held_;
};

}  // namespace e_tarvo_driver::driver
