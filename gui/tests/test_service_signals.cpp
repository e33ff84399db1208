// The window ignores SIGPIPE for itself; the systemctl it starts must get the
// default action back, since an ignored disposition is inherited across exec.
#include <gtest/gtest.h>

#include <signal.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "service.hpp"
#include "test_env.hpp"

namespace e_tarvo::gui {
namespace {

using e_tarvo_test::ScopedEnv;
using e_tarvo_test::TempDir;

// The SigIgn mask of /proc/<pid>/status: bit N-1 set when signal N is ignored.
unsigned long long ignored_mask(const std::string& status) {
  std::istringstream in(status);
  for (std::string line; std::getline(in, line);)
    if (line.rfind("SigIgn:", 0) == 0) return std::stoull(line.substr(7), nullptr, 16);
  return ~0ull;
}

TEST(SystemctlChild, GetsTheDefaultSigpipeAction) {
  TempDir dir;
  const auto record = dir.path() / "status";
  const auto script = dir.path() / "systemctl";
  {
    std::ofstream out(script);
    out << "#!/bin/sh\ncat /proc/$$/status > '" << record.string() << "'\n";
  }
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  ScopedEnv env;
  env.set("PATH", dir.path().string() + ":" + std::getenv("PATH"));

  struct sigaction previous {};
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &previous), 0);
  auto result = run_systemctl({"--user", "daemon-reload"});
  ::sigaction(SIGPIPE, &previous, nullptr);
  ASSERT_TRUE(result) << result.error();

  std::ifstream in(record);
  std::stringstream status;
  status << in.rdbuf();
  const auto mask = ignored_mask(status.str());
  ASSERT_NE(mask, ~0ull) << "no SigIgn line in " << status.str();
  EXPECT_EQ(mask & (1ull << (SIGPIPE - 1)), 0u) << "SIGPIPE is still ignored in systemctl";
}

}  // namespace
}  // namespace e_tarvo::gui
