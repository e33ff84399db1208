// Test helper: runs a function in a forked child with its standard output on a
// pipe, for behaviour that is fixed once per process (log set-up, config()).
#pragma once

#include <functional>
#include <string>

namespace e_tarvo_test {

struct ChildResult {
  int status = -1;     // the child's exit status; -1 when it did not exit normally
  std::string output;  // everything it wrote to standard output
};

// `body` runs in the child; its result is the child's exit status. The child
// ends with _exit, so no test-framework or static clean-up runs there; an
// exception escaping `body` gives status 125.
ChildResult run_in_child(const std::function<int()>& body);

}  // namespace e_tarvo_test
