// Number forms of module data: the bill lines, the close command and the
// simulated module's answers print their numbers through these.
#pragma once

#include <string>

namespace e_tarvo_driver::driver {

// Two decimals rounded from the exact value, ties to even: 0.125 -> "0.12".
std::string format_two_decimals(double value);
// The shortest text that reads back as the same float, without exponent:
// 0.1+0.2 -> "0.30000000000000004", 1e21 -> "1000000000000000000000".
std::string format_shortest(double value);

}  // namespace e_tarvo_driver::driver
