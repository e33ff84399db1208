// Blocking pool and worker threads of the driver's runtime.
#include "runtime.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <future>
#include <mutex>
#include <system_error>

#include "text.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

namespace e_tarvo_driver {

namespace {
constexpr auto IDLE_KEEP_ALIVE = std::chrono::seconds(10);
}

struct BlockingPool::State {
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<std::move_only_function<void()>> queue;
  unsigned idle = 0;
};

BlockingPool::BlockingPool() : state_(std::make_shared<State>()) {}

BlockingPool& BlockingPool::instance() {
  // Never destroyed: pool threads may outlive static destruction.
  static BlockingPool* pool = new BlockingPool();
  return *pool;
}

void BlockingPool::submit(std::move_only_function<void()> job) {
  std::unique_lock lock(state_->mutex);
  state_->queue.push_back(std::move(job));
  if (state_->idle >= state_->queue.size()) {
    state_->wake.notify_one();
    return;
  }
  lock.unlock();
  try {
    std::thread([state = state_] {
      std::unique_lock lock(state->mutex);
      for (;;) {
        if (state->queue.empty()) {
          ++state->idle;
          bool woke =
              state->wake.wait_for(lock, IDLE_KEEP_ALIVE, [&] { return !state->queue.empty(); });
          --state->idle;
          if (!woke) return;
        }
        auto job = std::move(state->queue.front());
        state->queue.pop_front();
        lock.unlock();
        job();
        job = nullptr;
        lock.lock();
      }
    }).detach();
  } catch (const std::system_error& e) {
    std::fprintf(stderr, "Impossible de démarrer un thread du pool bloquant : %s\n", e.what());
    std::abort();
  }
}

BlockingJobs::BlockingJobs(boost::asio::execution_context& context)
    : boost::asio::execution_context::service(context) {}

void BlockingJobs::started() {
  std::lock_guard lock(mutex_);
  ++in_flight_;
}

void BlockingJobs::finished() {
  // Told under the lock: the context's destruction cannot go on, and take
  // this object with it, before this thread has let go of the mutex.
  std::lock_guard lock(mutex_);
  if (--in_flight_ == 0) idle_.notify_all();
}

void BlockingJobs::shutdown() {
  std::unique_lock lock(mutex_);
  idle_.wait(lock, [this] { return in_flight_ == 0; });
}

std::string describe_exception(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "tâche interrompue par une exception inconnue";
  }
}

Runtime::Runtime() : context_(), work_(boost::asio::make_work_guard(context_)) {}

std::expected<std::unique_ptr<Runtime>, std::string> Runtime::create(unsigned threads) {
  if (threads == 0) threads = std::max(1u, std::thread::hardware_concurrency());
  std::unique_ptr<Runtime> runtime(new Runtime());
  try {
    for (unsigned i = 0; i < threads; ++i) {
#ifdef E_TARVO_TEST_HOOKS
      // Test builds: the start of a worker fails as it does when the system
      // has no thread left to give (root ignores the process limit).
      if (auto fail = text::env_text("E_TARVO_TEST_FAIL_WORKER_START"); fail && !fail->empty())
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
#endif
      runtime->workers_.emplace_back([context = &runtime->context_] { context->run(); });
    }
  } catch (const std::system_error& e) {
    runtime->stop_workers();
    return std::unexpected(std::string(e.what()));
  }
  return runtime;
}

void Runtime::stop_workers() {
  work_.reset();
  context_.stop();
  for (auto& t : workers_)
    if (t.joinable()) t.join();
  workers_.clear();
}

Runtime::~Runtime() {
  stop_workers();
}

void Runtime::block_on(boost::asio::awaitable<void> main_task) {
  // The calling thread only waits: the workers alone serve the context, one
  // per processor, not one more.
  std::promise<void> done;
  auto finished = done.get_future();
  boost::asio::co_spawn(context_, std::move(main_task), [&done](std::exception_ptr e) {
    if (e)
      done.set_exception(e);
    else
      done.set_value();
  });
  finished.get();
}

}  // namespace e_tarvo_driver
