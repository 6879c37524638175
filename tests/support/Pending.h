// Bodies of operations that are declared but not built yet, linked into test executables only
// (kr_test_pending). Each records its call and throws std::logic_error naming the issue that
// builds it. The issue that builds an operation deletes its body here: the library is linked as
// objects, so one left behind is a duplicate symbol.
#pragma once

#include <string>
#include <vector>

namespace pending {

// Every call of a pending body so far, as "operation(argument, ...)", in call order.
std::vector<std::string> calls();
void clearCalls();
// Records one call (the bodies that do nothing record themselves this way).
void note(std::string call);

}  // namespace pending
