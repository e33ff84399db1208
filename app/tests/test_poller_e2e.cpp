// The window's status poller against a running driver, as the window uses it.
#include <gtest/gtest.h>

#include "driver_fixture.hpp"
#include "poller.hpp"

namespace e_tarvo_test {
namespace {

// With QPA_MOCK set to 1, the driver runs against its simulated module, so one poll should see it
// reachable, in mock mode and ready.
TEST(PollerAgainstDriver, SimulatedModuleIsReachableAndReady) {
  // The HTTP client is set up before poll_once, the same order the window uses.
  e_tarvo::gui::init_http_client();
  auto run = start_driver({{"QPA_MOCK", "1"}});
  auto snapshot = e_tarvo::gui::poll_once("127.0.0.1", run.port);
  EXPECT_TRUE(snapshot.reachable);
  EXPECT_TRUE(snapshot.mock);
  EXPECT_TRUE(snapshot.ready);
  EXPECT_EQ(snapshot.version, "1.0.0");
}

TEST(PollerAgainstDriver, DriverWithoutModuleIsReachableButNotReady) {
  e_tarvo::gui::init_http_client();
  // A device path that does not exist leaves the module unavailable while the driver still
  // answers, so the poller sees it reachable but neither mock nor ready.
  auto run = start_driver({{"DEVICE_PORT", "/dev/e-tarvo-no-such-port"}});
  auto snapshot = e_tarvo::gui::poll_once("127.0.0.1", run.port);
  EXPECT_TRUE(snapshot.reachable);
  EXPECT_FALSE(snapshot.mock);
  EXPECT_FALSE(snapshot.ready);
  EXPECT_EQ(snapshot.version, "1.0.0");
}

}  // namespace
}  // namespace e_tarvo_test
