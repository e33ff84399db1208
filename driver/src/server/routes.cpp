// The local API as driver start serves it: the four routes, in their order,
// with the cross-origin rule of the runtime configuration.
#include "config.hpp"
#include "server/handlers/handlers.hpp"
#include "server/router.hpp"

namespace e_tarvo_driver::server {

std::shared_ptr<const Router> build_router() {
  // "/check" and "/info" wait their turn for the module: a client that leaves
  // meanwhile drops its request before the job starts.
  return build_router_with(config(), Routes{
                                         {"/health", &health_handler},
                                         {"/check", &check_handler, true},
                                         {"/ports", &ports_handler},
                                         {"/info", &info_handler, true},
                                     });
}

}  // namespace e_tarvo_driver::server
