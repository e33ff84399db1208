// The local API as driver start serves it: the four routes, in their order,
// with the cross-origin rule of the runtime configuration.
#include "config.hpp"
#include "server/handlers/handlers.hpp"
#include "server/mod.hpp"

namespace e_tarvo_driver::server {

std::shared_ptr<const Router> build_router() {
  return build_router_with(config(), Routes{
                                         {"/health", &health_handler},
                                         {"/check", &check_handler},
                                         {"/ports", &ports_handler},
                                         {"/info", &info_handler},
                                     });
}

}  // namespace e_tarvo_driver::server
