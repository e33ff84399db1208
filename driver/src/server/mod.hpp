// The driver's local HTTP diagnostic API: the request and response records,
// the router with its cross-origin rule, request log and request tracing, the
// connection limits, the listener bind and the server loop.
#pragma once

#include "server/http_message.hpp"
#include "server/limits.hpp"
#include "server/listener.hpp"
#include "server/router.hpp"
