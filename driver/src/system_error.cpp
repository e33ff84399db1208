// The text of a system error number.
#include "system_error.hpp"

#include <system_error>

namespace e_tarvo_driver {

std::string system_error_text(int error) {
  return std::system_category().message(error);
}

}  // namespace e_tarvo_driver
