// Bodies of operations that are declared but not built yet, linked into test executables only
// (kr_test_pending). Each records its call; an issue that builds an operation deletes its body
// here (one left behind is a duplicate symbol at link time).
#pragma once

#include <string>
#include <vector>

namespace pending {

// Every call of a pending body so far, as "operation(argument, ...)", in call order.
std::vector<std::string> calls();
void clearCalls();

}  // namespace pending
