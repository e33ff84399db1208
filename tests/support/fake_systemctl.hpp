// A fake `systemctl` for service-control tests: an executable script placed
// first on PATH that logs every call and answers as the test scripts it.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "test_env.hpp"

namespace e_tarvo_test {

// While alive, `systemctl` found through PATH is the fake. Each call appends
// its arguments, joined by blanks, as one line to a log. The answer depends
// on the subcommand (the first argument not starting with "--"): by default
// "is-active" prints "inactive" and exits with 3, the others exit with 0.
class FakeSystemctl {
 public:
  FakeSystemctl();
  FakeSystemctl(const FakeSystemctl&) = delete;
  FakeSystemctl& operator=(const FakeSystemctl&) = delete;

  // Exit status of `subcommand`.
  FakeSystemctl& exit_code(std::string_view subcommand, int code);
  // What `subcommand` prints on standard output (printed verbatim).
  FakeSystemctl& output(std::string_view subcommand, std::string text);
  // `subcommand` ends by killing itself with `signal`.
  FakeSystemctl& killed_by(std::string_view subcommand, int signal);
  // Shorthand for "is-active" printing "active" and exiting with 0.
  FakeSystemctl& active();

  // The calls so far, one entry per call ("--user is-active e-tarvo-driver").
  std::vector<std::string> calls() const;
  void clear_calls() const;
  const std::filesystem::path& folder() const { return dir_.path(); }

 private:
  void write_script() const;

  TempDir dir_;
  ScopedEnv env_;
  std::map<std::string, int> exit_codes_;
  std::map<std::string, std::string> outputs_;
  std::map<std::string, int> signals_;
};

}  // namespace e_tarvo_test
