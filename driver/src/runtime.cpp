// Blocking pool and worker threads of the driver's runtime.
#include "runtime.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <system_error>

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

std::string describe_exception(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "tâche interrompue par une exception inconnue";
  }
}

Runtime::Runtime(unsigned threads)
    : context_(), threads_(threads ? threads : std::max(1u, std::thread::hardware_concurrency())) {}

Runtime::~Runtime() {
  context_.stop();
}

void Runtime::block_on(boost::asio::awaitable<void> main_task) {
  std::exception_ptr failure;
  bool done = false;
  boost::asio::co_spawn(context_, std::move(main_task), [&](std::exception_ptr e) {
    failure = e;
    done = true;
    context_.stop();
  });
  std::vector<std::thread> workers;
  for (unsigned i = 1; i < threads_; ++i) workers.emplace_back([this] { context_.run(); });
  context_.run();
  for (auto& t : workers) t.join();
  (void)done;
  if (failure) std::rethrow_exception(failure);
}

}  // namespace e_tarvo_driver
