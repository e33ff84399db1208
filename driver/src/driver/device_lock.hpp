// The lock of the serial port: waiters queue in arrival order and wait without
// holding a thread; a waiter that may give up leaves the queue when cancelled.
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>

#include <boost/asio/awaitable.hpp>

namespace e_tarvo_driver::driver {

class FifoLock {
 public:
  // Ownership of the lock; releases it when destroyed (from any thread).
  class Guard {
   public:
    Guard() = default;
    Guard(Guard&& other) noexcept;
    Guard& operator=(Guard&& other) noexcept;
    ~Guard();
    void unlock();
    bool owns() const { return lock_ != nullptr; }

   private:
    friend class FifoLock;
    explicit Guard(FifoLock* lock) : lock_(lock) {}
    FifoLock* lock_ = nullptr;
  };

  // Whether a cancelled wait ends (the coroutine gets operation_aborted and
  // never holds the lock) or goes on until the lock is granted.
  enum class OnCancel { KeepWaiting, GiveUp };

  FifoLock() = default;
  FifoLock(const FifoLock&) = delete;
  FifoLock& operator=(const FifoLock&) = delete;

  // Waits for the lock behind every earlier waiter. The awaiting coroutine is
  // suspended meanwhile; no thread is taken.
  boost::asio::awaitable<Guard> lock(OnCancel on_cancel = OnCancel::KeepWaiting);

  // The lock at once, or an empty guard when it is held.
  Guard try_lock();

  // Waiters in the queue (not the holder).
  std::size_t waiting() const;

 private:
  struct Waiter;
  void release();
  void give_up(const std::weak_ptr<Waiter>& waiter);

  mutable std::mutex mutex_;
  bool held_ = false;
  std::deque<std::shared_ptr<Waiter>> queue_;
};

}  // namespace e_tarvo_driver::driver
