// The driver's asynchronous runtime: one io_context served by its worker
// threads (by default one per processor the system has online), and a
// blocking pool, growing on demand, for work that must not block a worker
// (module jobs, port listing, name resolution).
#pragma once

#include <condition_variable>
#include <cstddef>
#include <exception>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace e_tarvo_driver {

// Coroutine temporaries and g++ 12: a lambda, a braced temporary or another
// coroutine's awaitable passed by value to a coroutine inside a co_await
// expression can reach the called coroutine corrupted (a code-generation
// fault of that compiler).
// Every such argument is named on a line of its own before the co_await
// ("Named first" at the call sites).

// Threads are started when no idle thread can take a job and leave after a
// while without work. A thread that cannot be started ends the process.
class BlockingPool {
 public:
  static BlockingPool& instance();
  void submit(std::move_only_function<void()> job);

  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

 private:
  BlockingPool();
  struct State;
  std::shared_ptr<State> state_;
};

// The text of a failed job: the exception's message.
std::string describe_exception(std::exception_ptr error);

// The blocking jobs whose results are still to be posted to one execution
// context. Destroying the context waits for them: a pool thread still inside
// its post of a result, or still holding a copy of the context's executor,
// would otherwise touch a context that is gone. The wait ends when the last
// job's thread has let go of the context, so a context is safe to destroy as
// soon as its owner is done with it (its jobs themselves end on their own).
class BlockingJobs final : public boost::asio::execution_context::service {
 public:
  static inline boost::asio::execution_context::id id;

  explicit BlockingJobs(boost::asio::execution_context& context);

  // A job for this context is submitted.
  void started();
  // Its thread has posted the result and dropped every reference to the
  // context: its last touch of it.
  void finished();

 private:
  void shutdown() override;

  std::mutex mutex_;
  std::condition_variable idle_;
  std::size_t in_flight_ = 0;
};

// Runs `job` on the blocking pool and resumes the awaiting coroutine on its
// own executor with the job's value, or with the text of the exception that
// ended the job. The awaiting worker thread is never blocked.
template <class F>
auto spawn_blocking(F job)
    -> boost::asio::awaitable<std::expected<std::invoke_result_t<F&>, std::string>> {
  using R = std::invoke_result_t<F&>;
  using Outcome = std::expected<R, std::string>;
  auto initiate = [job = std::move(job)](auto handler) mutable {
    auto executor = boost::asio::get_associated_executor(handler);
    boost::asio::execution_context& context =
        boost::asio::query(executor, boost::asio::execution::context);
    auto& jobs = boost::asio::use_service<BlockingJobs>(context);
    // Everything the pool thread holds of the context, let go of before it
    // says it is finished.
    using Handler = decltype(handler);
    using Work =
        boost::asio::executor_work_guard<typename boost::asio::associated_executor<Handler>::type>;
    struct Pending {
      F job;
      Handler resume;
      Work work;
    };
    std::optional<Pending> pending(
        Pending{std::move(job), std::move(handler), boost::asio::make_work_guard(executor)});
    jobs.started();
    try {
      BlockingPool::instance().submit([pending = std::move(pending), &jobs]() mutable {
        std::optional<Outcome> outcome;
        try {
          outcome.emplace(pending->job());
        } catch (...) {
          outcome.emplace(std::unexpected(describe_exception(std::current_exception())));
        }
        {
          auto executor = pending->work.get_executor();
          boost::asio::post(executor,
                            [handler = std::move(pending->resume), outcome = std::move(*outcome),
                             work = std::move(pending->work)]() mutable {
                              std::move(handler)(std::move(outcome));
                            });
        }
        pending.reset();
        jobs.finished();
      });
    } catch (...) {
      jobs.finished();
      throw;
    }
  };
  co_return co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable),
                                                 void(Outcome)>(std::move(initiate),
                                                                boost::asio::use_awaitable);
}

// The multi-threaded runtime of driver mode: its worker threads serve the
// context from the moment it is created until it is destroyed.
class Runtime {
 public:
  // Starts `threads` workers (0, what driver mode passes: as many as
  // std::thread::hardware_concurrency gives, the processors online whatever
  // the process's CPU affinity, at least one). The error is the text of the
  // thread start that failed; the workers already started are stopped.
  static std::expected<std::unique_ptr<Runtime>, std::string> create(unsigned threads = 0);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  boost::asio::io_context& context() { return context_; }
  boost::asio::any_io_executor executor() { return context_.get_executor(); }

  // Runs `main_task` on the workers to its completion; the calling thread
  // waits meanwhile. Exceptions of the task are rethrown.
  void block_on(boost::asio::awaitable<void> main_task);

 private:
  Runtime();
  void stop_workers();

  boost::asio::io_context context_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::vector<std::thread> workers_;
};

}  // namespace e_tarvo_driver
