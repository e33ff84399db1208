// The text of a system error number, as the driver and the window show it
// inside their own messages.
#pragma once

#include <string>

namespace e_tarvo_driver {

// The C library's description of `error` ("No such file or directory").
std::string system_error_text(int error);

}  // namespace e_tarvo_driver
