// Module jobs on the blocking pool: simulated and real jobs, the port lock,
// failures of jobs, and the port-listing and port-detection jobs.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "driver/jobs.hpp"
#include "driver/queries.hpp"
#include "lock_holder.hpp"

namespace e_tarvo_driver::driver {
namespace {

using namespace std::chrono_literals;

// Runs the coroutines on a context of their own until all are done or
// `limit` has passed; a coroutine still running then leaves its slot empty.
template <class T>
std::vector<std::optional<T>> run_all(std::vector<boost::asio::awaitable<T>> tasks,
                                      std::chrono::milliseconds limit = 10s) {
  // Each call gets a fresh context, so nothing queued by one test reaches another.
  boost::asio::io_context context;
  // The vector is shared because each completion handler holds its own copy of the pointer. A
  // coroutine that ends with an exception leaves its slot empty.
  auto results = std::make_shared<std::vector<std::optional<T>>>(tasks.size());
  for (std::size_t i = 0; i < tasks.size(); ++i)
    boost::asio::co_spawn(context, std::move(tasks[i]), [results, i](std::exception_ptr e, T v) {
      if (!e) (*results)[i].emplace(std::move(v));
    });
  // run_for returns once all work is done or the limit has passed. A coroutine still unfinished
  // then keeps an empty slot, which tests read as "never completed".
  context.run_for(limit);
  return *results;
}

template <class T>
std::optional<T> run_one(boost::asio::awaitable<T> task, std::chrono::milliseconds limit = 10s) {
  std::vector<boost::asio::awaitable<T>> tasks;
  tasks.push_back(std::move(task));
  return std::move(run_all(std::move(tasks), limit).front());
}

bool device_lock_is_free() {
  // try_lock fails while anyone holds the lock. The returned guard is a temporary and is not kept
  // past this statement.
  return DEVICE_LOCK.try_lock().owns();
}

// A pseudo-terminal whose slave path stands for the module's port.
struct FakePort {
  int master = -1;
  std::string path;
  FakePort() {
    int slave = -1;
    char name[256];
    // The slave side is closed at once, so only a later open of `path` holds it open, which
    // slave_closed detects. If openpty fails the path stays empty, and tests assert on that.
    if (::openpty(&master, &slave, name, nullptr, nullptr) == 0) {
      ::close(slave);
      path = name;
    }
  }
  ~FakePort() {
    if (master >= 0) ::close(master);
  }
  // True when no one holds the slave side open any more.
  bool slave_closed() const {
    pollfd p{master, POLLIN, 0};
    // With no slave descriptor open, poll on the master reports POLLHUP; the zero timeout makes it
    // a check without waiting.
    return ::poll(&p, 1, 0) == 1 && (p.revents & POLLHUP);
  }
};

void use_config(bool mock, std::string device_port) {
  RuntimeConfig cfg;
  cfg.mock = mock;
  cfg.device_port = std::move(device_port);
  // Replaces the process-wide configuration, so each test sets it before starting any job.
  replace_config_for_testing(cfg);
}

constexpr std::string_view MOCK_LINE = "[mock] Appel QPA simulé (QPA_MOCK=true)";

bool logged_mock_line(const logging::ScopedCapture& capture) {
  for (const auto& e : capture.events())
    if (e.level == Level::Info && e.target == target::SERIAL && e.message == MOCK_LINE) return true;
  return false;
}

TEST(SimulatedJob, RunsAgainstTheSimulatedModuleWithoutLockOrPort) {
  // The path cannot exist, so any attempt by the job to open it would fail the test.
  use_config(true, "/nonexistent/qpa-port");
  logging::ScopedCapture capture;
  // The test keeps the lock for its whole run. The job still finishing shows that simulated jobs
  // never wait for it.
  auto held = DEVICE_LOCK.try_lock();  // a simulated job never waits for it
  ASSERT_TRUE(held.owns());

  auto result =
      run_one(run_module_job([](void* context, ExchangeFn exchange) -> Result<std::string> {
        if (context != nullptr) return std::unexpected(DriverError::internal("context given"));
        if (exchange != &mock::mock_exchange)
          return std::unexpected(DriverError::internal("not mock"));
        auto reply = exchange(context, CMD_HEADER_LINE, "I2");
        if (!reply) return std::unexpected(reply.error());
        return reply->data;
      }));
  ASSERT_TRUE(result.has_value()) << "the simulated job did not finish";
  ASSERT_TRUE(result->has_value()) << result->error().text();
  EXPECT_EQ(**result, "QUARTIER DIGITAL");
  // One job logs exactly one info message, the simulated-call line.
  EXPECT_EQ(capture.messages(Level::Info), std::vector<std::string>{std::string(MOCK_LINE)});
  EXPECT_TRUE(logged_mock_line(capture));
}

TEST(SimulatedJob, EveryCallLogsItsLine) {
  use_config(true, "");
  logging::ScopedCapture capture;
  auto op = [](void*, ExchangeFn) -> Result<int> { return 1; };
  std::vector<boost::asio::awaitable<Result<int>>> jobs;
  jobs.push_back(run_module_job(op));
  jobs.push_back(run_module_job(op));
  for (auto& r : run_all(std::move(jobs))) ASSERT_TRUE(r && r->has_value());
  // Two jobs give two lines, one per job and not one per process.
  EXPECT_EQ(capture.messages(Level::Info).size(), 2u);
}

TEST(RealJob, PortThatCannotBeOpenedStopsTheJob) {
  use_config(false, "/nonexistent/qpa-port");
  logging::ScopedCapture capture;
  std::atomic<bool> ran{false};
  auto result = run_one(run_module_job([&ran](void*, ExchangeFn) -> Result<int> {
    ran = true;
    return 1;
  }));
  ASSERT_TRUE(result.has_value());
  ASSERT_FALSE(result->has_value());
  // The error names the path and the system's reason for failing to open it. The operation is
  // never called, and the lock is given back.
  EXPECT_EQ(result->error(),
            DriverError::device_not_connected(
                "Impossible d'ouvrir /nonexistent/qpa-port : No such file or directory"));
  EXPECT_FALSE(ran.load());
  EXPECT_TRUE(device_lock_is_free());
  EXPECT_FALSE(logged_mock_line(capture));
}

TEST(RealJob, RunsOnTheOpenPortThenClosesIt) {
  FakePort port;
  ASSERT_FALSE(port.path.empty());
  // Blanks around the configured path are trimmed before the port is opened.
  use_config(false, "  " + port.path + " ");
  // The counter is preset to a value the job must not see. By the time the operation runs, opening
  // the real port has set it to 0x20.
  serial::SEQ_COUNTER.store(0x60);
  auto result = run_one(run_module_job([&port](void* context, ExchangeFn exchange) -> Result<int> {
    if (context == nullptr) return std::unexpected(DriverError::internal("no port"));
    if (exchange != &serial::serial_exchange)
      return std::unexpected(DriverError::internal("not the real module"));
    if (serial::SEQ_COUNTER.load() != 0x20) return std::unexpected(DriverError::internal("seq"));
    // During the operation the job holds the lock, so this probe fails.
    if (DEVICE_LOCK.try_lock().owns())
      return std::unexpected(DriverError::internal("lock not held"));
    if (port.slave_closed()) return std::unexpected(DriverError::internal("port not open"));
    return 42;
  }));
  ASSERT_TRUE(result.has_value());
  ASSERT_TRUE(result->has_value()) << result->error().text();
  EXPECT_EQ(**result, 42);
  // Once the job ends, the port is closed and the lock is free.
  EXPECT_TRUE(port.slave_closed());
  EXPECT_TRUE(device_lock_is_free());
}

// Whatever way the operation ends, its outcome comes back and the lock is free.
struct EndCase {
  const char* name;
  bool mock;
  bool throws;  // else returns a module refusal
  DriverError expected;
  friend void PrintTo(const EndCase& c, std::ostream* os) { *os << c.name; }
};

class OperationEnd : public ::testing::TestWithParam<EndCase> {};
TEST_P(OperationEnd, IsDelivered) {
  const auto& c = GetParam();
  FakePort port;
  ASSERT_FALSE(port.path.empty());
  use_config(c.mock, port.path);
  // A thrown exception comes back as an internal error with its message, and a returned error
  // passes through unchanged.
  auto result = run_one(run_module_job([throws = c.throws](void*, ExchangeFn) -> Result<int> {
    if (throws) throw std::runtime_error("opération interrompue");
    return std::unexpected(DriverError::module("Ouverture facture refusée : E:12"));
  }));
  ASSERT_TRUE(result.has_value());
  ASSERT_FALSE(result->has_value());
  EXPECT_EQ(result->error(), c.expected);
  EXPECT_TRUE(device_lock_is_free());
  // In simulated mode the port is never opened, so it is found closed in both modes.
  EXPECT_TRUE(port.slave_closed());
}
INSTANTIATE_TEST_SUITE_P(
    Outcomes, OperationEnd,
    ::testing::Values(
        EndCase{"RealThrows", false, true, DriverError::internal("opération interrompue")},
        EndCase{"SimulatedThrows", true, true, DriverError::internal("opération interrompue")},
        EndCase{"RealFails", false, false, DriverError::module("Ouverture facture refusée : E:12")},
        EndCase{"SimulatedFails", true, false,
                DriverError::module("Ouverture facture refusée : E:12")}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(RealJob, TwoJobsNeverOverlap) {
  FakePort port;
  ASSERT_FALSE(port.path.empty());
  use_config(false, port.path);
  std::atomic<int> inside{0}, most{0};
  // Each run increments `inside` and raises `most` to the highest count seen. The 100 ms sleep
  // would let a second job enter if the lock allowed it.
  auto op = [&](void*, ExchangeFn) -> Result<int> {
    int now = ++inside;
    int seen = most.load();
    // compare_exchange_weak reloads `seen` on failure, so the loop stops once `most` is at least
    // `now`.
    while (now > seen && !most.compare_exchange_weak(seen, now)) {
    }
    std::this_thread::sleep_for(100ms);
    --inside;
    return now;
  };
  std::vector<boost::asio::awaitable<Result<int>>> jobs;
  jobs.push_back(run_module_job(op));
  jobs.push_back(run_module_job(op));
  jobs.push_back(run_module_job(op));
  for (auto& r : run_all(std::move(jobs))) {
    ASSERT_TRUE(r.has_value());
    ASSERT_TRUE(r->has_value()) << r->error().text();
  }
  // `most` stays 1 only if the three jobs ran strictly one after another.
  EXPECT_EQ(most.load(), 1);
  EXPECT_TRUE(device_lock_is_free());
}

// The process's thread count (/proc/self/status).
int thread_count() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("Threads:")) return std::stoi(line.substr(8));
  return -1;
}

TEST(RealJob, JobsWaitingForThePortHoldNoThread) {
  use_config(false, "/nonexistent/qpa-port");
  boost::asio::io_context context;
  constexpr int JOBS = 60;
  int finished = 0;
  // The test holds the lock through a holder on the same context, so every job queues behind it.
  LockHolder held(context, DEVICE_LOCK);
  ASSERT_TRUE(held.owns());
  const int before = thread_count();
  for (int i = 0; i < JOBS; ++i) {
    boost::asio::co_spawn(context,
                          run_module_job([](void*, ExchangeFn) -> Result<int> { return 1; }),
                          [&finished](std::exception_ptr, Result<int> r) {
                            // Each job, once let through, fails to open the nonexistent port, and
                            // only that error counts as finished.
                            if (!r && r.error().text().starts_with("Module QPA non connecté"))
                              ++finished;
                          });
  }
  // All 60 jobs must be queued on the lock before the thread count is read.
  ASSERT_TRUE(run_until(context, [] { return DEVICE_LOCK.waiting() == JOBS; }));
  // The two threads of slack are the whole margin, so sixty queued jobs cannot each be holding a
  // thread.
  EXPECT_LE(thread_count(), before + 2) << "jobs waiting for the port took threads";

  held.unlock();
  // After release the lock passes through all 60 jobs in turn, and each one gives it back.
  ASSERT_TRUE(run_until(context, [&] { return finished == JOBS; }));
  EXPECT_TRUE(device_lock_is_free());
}

// A job whose caller is cancelled while it waits for the port.
struct CancelCase {
  const char* name;
  // Per the two cases, UntilCancelled lets a queued job leave when its caller is cancelled, while
  // Always keeps it queued until it runs.
  JobWait wait;
  bool runs;
  friend void PrintTo(const CancelCase& c, std::ostream* os) { *os << c.name; }
};

class CancelledWhileWaiting : public ::testing::TestWithParam<CancelCase> {};

TEST_P(CancelledWhileWaiting, RunsOnlyWhenItMustAndFreesThePort) {
  using namespace boost::asio::experimental::awaitable_operators;
  const auto& c = GetParam();
  FakePort port;
  ASSERT_FALSE(port.path.empty());
  use_config(false, port.path);
  boost::asio::io_context context;
  std::atomic<bool> ran{false};
  bool over = false;
  LockHolder held(context, DEVICE_LOCK);
  ASSERT_TRUE(held.owns());
  boost::asio::co_spawn(
      context,
      [&]() -> boost::asio::awaitable<void> {
        auto job = run_module_job(
            [&ran](void*, ExchangeFn) -> Result<int> {
              ran = true;
              return 1;
            },
            c.wait);
        // The 50 ms timer is raced against the job, and winning the race cancels the job while it
        // waits.
        auto give_up = [](boost::asio::steady_timer::duration d) -> boost::asio::awaitable<void> {
          boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, d);
          co_await timer.async_wait(boost::asio::use_awaitable);
        }(50ms);
        try {
          // The || operator completes when either side does and cancels the other. Any exception
          // from the race is swallowed, so `over` is always set.
          co_await (std::move(job) || std::move(give_up));
        } catch (...) {
        }
        over = true;
      },
      boost::asio::detached);
  // The context runs until the job is queued on the lock the test holds.
  ASSERT_TRUE(run_until(context, [] { return DEVICE_LOCK.waiting() == 1; }));
  // restart is required before the context can run again after an earlier run call has returned.
  context.restart();
  context.run_for(150ms);  // the caller has been cancelled
  // Once the timer has won, an UntilCancelled job has left the queue, while an Always job is still
  // waiting.
  EXPECT_EQ(DEVICE_LOCK.waiting(), c.runs ? 1u : 0u);

  held.unlock();
  ASSERT_TRUE(run_until(context, [&] { return over; }));
  // Only the Always job runs its operation once the lock is free.
  EXPECT_EQ(ran.load(), c.runs);
  EXPECT_TRUE(device_lock_is_free());
  EXPECT_TRUE(port.slave_closed());
}

INSTANTIATE_TEST_SUITE_P(Cases, CancelledWhileWaiting,
                         ::testing::Values(CancelCase{"LocalRequestGivesUp",
                                                      JobWait::UntilCancelled, false},
                                           CancelCase{"CloudJobAlwaysRuns", JobWait::Always, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// --- port listing and detection ---------------------------------------------------

TEST(PortJobs, ListAndDetectTakeNoLockAndIgnoreMock) {
  use_config(true, "");
  logging::ScopedCapture capture;
  // Holding the lock shows that listing and detection never wait for it. The mock setting shows
  // they still use the real ports.
  auto held = DEVICE_LOCK.try_lock();
  ASSERT_TRUE(held.owns());

  auto listed = run_one(list_ports());
  ASSERT_TRUE(listed.has_value()) << "the listing waited for the port lock";
  ASSERT_TRUE(listed->has_value()) << listed->error().text();
  // The job's result equals a direct call to the listing it wraps.
  EXPECT_EQ(**listed, *list_serial_ports());

  auto detected = run_one(detect_port());
  ASSERT_TRUE(detected.has_value()) << "the detection waited for the port lock";
  EXPECT_EQ(*detected, detect_port_task());
  EXPECT_FALSE(logged_mock_line(capture));
}

// Throws so the wrapper's exception path is taken, as when the job never completes.
Result<std::vector<SerialPortEntry>> failing_listing() {
  throw std::runtime_error("pool arrêté");
}
Result<std::vector<SerialPortEntry>> refused_listing() {
  return std::unexpected(DriverError::serial("Listage ports : udev : Permission denied"));
}
std::optional<std::string> failing_detection() {
  throw std::runtime_error("pool arrêté");
}

TEST(PortJobs, ListingJobThatDoesNotCompleteIsInternal) {
  // A thrown exception becomes an internal error carrying the exception's message.
  auto listed = run_one(detail::list_ports_with(&failing_listing));
  ASSERT_TRUE(listed.has_value());
  ASSERT_FALSE(listed->has_value());
  EXPECT_EQ(listed->error(), DriverError::internal("pool arrêté"));

  auto refused = run_one(detail::list_ports_with(&refused_listing));
  ASSERT_TRUE(refused.has_value());
  ASSERT_FALSE(refused->has_value());
  // An error the listing returns itself passes through unchanged.
  EXPECT_EQ(refused->error(), refused_listing().error()) << "the job's own error is kept";
}

TEST(PortJobs, DetectionJobThatDoesNotCompleteFindsNothing) {
  auto detected = run_one(detail::detect_port_with(&failing_detection));
  ASSERT_TRUE(detected.has_value());
  // A detection that throws yields no port rather than an error.
  EXPECT_EQ(*detected, std::nullopt);
}

}  // namespace
}  // namespace e_tarvo_driver::driver
