// The first-come first-served lock of the serial port, awaited by coroutines.
#include "driver/device_lock.hpp"

#include <algorithm>
#include <functional>
#include <utility>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

namespace e_tarvo_driver::driver {

namespace asio = boost::asio;
using boost::system::error_code;

// The queue and the cancellation handler share each Waiter; `settled` makes sure that only one of
// release and give_up resumes it.
struct FifoLock::Waiter {
  // Resumes the awaiting coroutine on its own executor, with the lock or with
  // operation_aborted. Called once.
  std::move_only_function<void(error_code, Guard)> resume;
  bool settled = false;  // granted or given up (under the lock's mutex)
};

// The moved-from guard holds null, so its destructor releases nothing.
FifoLock::Guard::Guard(Guard&& other) noexcept : lock_(std::exchange(other.lock_, nullptr)) {}

FifoLock::Guard& FifoLock::Guard::operator=(Guard&& other) noexcept {
  if (this != &other) {
    // Assigning over a guard that holds the lock releases that lock first.
    unlock();
    lock_ = std::exchange(other.lock_, nullptr);
  }
  return *this;
}

FifoLock::Guard::~Guard() {
  unlock();
}

void FifoLock::Guard::unlock() {
  // Swapping in null first makes unlock idempotent: a second call, or the destructor after an
  // explicit unlock, does nothing.
  if (auto* lock = std::exchange(lock_, nullptr)) lock->release();
}

asio::awaitable<FifoLock::Guard> FifoLock::lock(OnCancel on_cancel) {
  auto initiate = [this, on_cancel](auto handler) {
    auto slot = asio::get_associated_cancellation_slot(handler);
    // The work guard keeps the coroutine's executor alive until resume has posted.
    auto work = asio::make_work_guard(asio::get_associated_executor(handler));
    auto waiter = std::make_shared<Waiter>();
    // The slot is cleared on the coroutine's executor, where the cancellation
    // is also emitted; a guard not delivered (context gone) frees the lock.
    waiter->resume = [handler = std::move(handler), slot, work = std::move(work)](
                         error_code ec, Guard guard) mutable {
      auto executor = work.get_executor();
      // Resume always posts and never runs the handler inline, so a release made from a guard's
      // destructor does not resume the next coroutine on the releaser's stack.
      asio::post(executor, [handler = std::move(handler), slot, ec, guard = std::move(guard),
                            work = std::move(work)]() mutable {
        if (slot.is_connected()) slot.clear();
        std::move(handler)(ec, std::move(guard));
      });
    };

    std::unique_lock hold(mutex_);
    // A free lock is granted at once; the mutex is dropped before resume.
    if (!held_) {
      held_ = true;
      hold.unlock();
      waiter->settled = true;
      waiter->resume({}, Guard(this));
      return;
    }
    // Only GiveUp waiters with a connected slot can be cancelled; other waiters stay queued until
    // granted. The weak_ptr keeps the slot's handler from holding a waiter alive once it has left
    // the queue.
    if (on_cancel == OnCancel::GiveUp && slot.is_connected()) {
      slot.assign(
          [this, weak = std::weak_ptr<Waiter>(waiter)](asio::cancellation_type) { give_up(weak); });
    }
    queue_.push_back(std::move(waiter));
  };
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(error_code, Guard)>(
      std::move(initiate), asio::use_awaitable);
}

FifoLock::Guard FifoLock::try_lock() {
  std::lock_guard hold(mutex_);
  // A held lock gives an empty guard right away; try_lock never waits or queues.
  if (held_) return {};
  held_ = true;
  return Guard(this);
}

std::size_t FifoLock::waiting() const {
  std::lock_guard hold(mutex_);
  return queue_.size();
}

void FifoLock::release() {
  std::shared_ptr<Waiter> next;
  {
    std::lock_guard hold(mutex_);
    // Settled entries are skipped. Ownership passes straight to the next waiter without held_
    // dropping to false, so try_lock cannot slip in between.
    while (!queue_.empty() && !next) {
      auto candidate = std::move(queue_.front());
      queue_.pop_front();
      if (candidate->settled) continue;
      candidate->settled = true;
      next = std::move(candidate);
    }
    if (!next) held_ = false;
  }
  if (next) next->resume({}, Guard(this));
}

void FifoLock::give_up(const std::weak_ptr<Waiter>& weak) {
  std::shared_ptr<Waiter> waiter;
  {
    std::lock_guard hold(mutex_);
    waiter = weak.lock();
    // A waiter that is already granted or gone makes a late cancellation do nothing; the coroutine
    // keeps its guard.
    if (!waiter || waiter->settled) return;
    waiter->settled = true;
    std::erase(queue_, waiter);
  }
  // The waiter resumes with operation_aborted and an empty guard, holding no lock.
  waiter->resume(asio::error::operation_aborted, Guard());
}

}  // namespace e_tarvo_driver::driver
