// A driver started as its users start it: `e-tarvo --driver-only` on a free
// port, in a folder of its own, with the cloud endpoint on a closed port.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "child_process.hpp"
#include "test_env.hpp"
#include "wss_server.hpp"

namespace e_tarvo_test {

struct DriverRun {
  std::uint16_t port = 0;
  std::unique_ptr<TempDir> dir;
  std::unique_ptr<ChildProcess> process;

  // The driver's thread count (/proc/<pid>/status), -1 when unreadable.
  int threads() const {
    std::ifstream status("/proc/" + std::to_string(process->pid()) + "/status");
    for (std::string line; std::getline(status, line);)
      if (line.starts_with("Threads:")) return std::stoi(line.substr(8));
    return -1;
  }

  // Lines of standard output so far.
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    std::string text = process->stdout_text();
    std::size_t start = 0;
    for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
      out.push_back(text.substr(start, nl - start));
    return out;
  }

  // Where each of the driver's open descriptors leads (/proc/<pid>/fd).
  std::vector<std::string> descriptors() const {
    std::vector<std::string> out;
    std::error_code ec;
    const std::filesystem::path fds = "/proc/" + std::to_string(process->pid()) + "/fd";
    for (const auto& entry : std::filesystem::directory_iterator(fds, ec)) {
      std::error_code gone;  // closed since it was listed
      auto target = std::filesystem::read_symlink(entry.path(), gone);
      if (!gone) out.push_back(target.string());
    }
    return out;
  }
};

// Starts the driver through `launcher` (a program and its arguments that run
// the command after them, e.g. prlimit), else directly, and waits for its
// "/health" unless `wait` is false.
inline DriverRun start_driver_via(std::vector<std::string> launcher,
                                  std::vector<std::pair<std::string, std::string>> env,
                                  bool wait = true);

// Starts the driver and waits for its "/health" unless `wait` is false.
inline DriverRun start_driver(std::vector<std::pair<std::string, std::string>> env,
                              bool wait = true) {
  return start_driver_via({}, std::move(env), wait);
}

inline DriverRun start_driver_via(std::vector<std::string> launcher,
                                  std::vector<std::pair<std::string, std::string>> env, bool wait) {
  DriverRun run;
  run.port = free_tcp_port();
  run.dir = std::make_unique<TempDir>();
  ChildOptions options;
  options.args = {"--driver-only"};
  std::string program = e_tarvo_binary();
  if (!launcher.empty()) {
    options.args.insert(options.args.begin(), program);
    options.args.insert(options.args.begin(), launcher.begin() + 1, launcher.end());
    program = launcher.front();
  }
  options.cwd = run.dir->path();
  options.unset_env = {"DEVICE_PORT", "DEVICE_VID",           "DEVICE_PID",     "DEVICE_BAUD",
                       "DRIVER_HOST", "DRIVER_CORS_ORIGINS",  "DRIVER_API_KEY", "QPA_MOCK",
                       "E_TARVO_LOG", "E_TARVO_TEST_EXTRA_CA"};
  options.set_env = {{"NO_COLOR", "1"},
                     {"DRIVER_PORT", std::to_string(run.port)},
                     {"XDG_CONFIG_HOME", run.dir->path().string()},
                     {"DRIVER_WSS_URL", "wss://127.0.0.1:9/api/qpa-ws"}};
  for (auto& e : env) options.set_env.push_back(std::move(e));
  run.process = std::make_unique<ChildProcess>(program, std::move(options));
  if (wait) wait_for_http(run.port, std::chrono::seconds(20));
  return run;
}

// The message part of a log line: after "<time> <level> <target>: ".
inline std::string message_of(const std::string& line) {
  auto pos = line.find(": ", 34);
  return pos == std::string::npos ? line : line.substr(pos + 2);
}

}  // namespace e_tarvo_test

namespace e_tarvo_test {

// The driver with its cloud endpoint on `server` (by name, for the
// certificate check), trusting the test CA, started through `launcher` when
// given (as start_driver_via takes it).
inline DriverRun start_driver_with_cloud(const WssServer& server,
                                         std::vector<std::pair<std::string, std::string>> env = {},
                                         std::vector<std::string> launcher = {}) {
  env.emplace_back("DRIVER_WSS_URL", server.url("localhost"));
  env.emplace_back("E_TARVO_TEST_EXTRA_CA", TestPki::instance().ca_file().string());
  return start_driver_via(std::move(launcher), std::move(env));
}

}  // namespace e_tarvo_test
