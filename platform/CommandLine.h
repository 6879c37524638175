// Public header of krframework.
// Stands in for the argument splitting that a Windows program's C runtime applies to the parameter
// text ShellExecuteExA hands it (CommandLineToArgvW rules): blanks separate arguments, double
// quotes group, backslashes escape only before a double quote.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace platform {

// The arguments of a parameter text. Blanks and tabs separate; "..." groups (an empty pair gives an
// empty argument); 2n backslashes before a quote give n backslashes and the quote groups, 2n+1 give
// n backslashes and a literal quote; "" inside a group is a literal quote.
std::vector<std::string> splitCommandLine(std::string_view text);

}  // namespace platform
