// Public header of krframework.
// Stands in for GetModuleFileNameW: the running program's path comes from /proc/self/exe.
#pragma once

#include <string>

namespace platform {

// Full path of the running program file in the file system's own bytes; empty when unreadable.
std::string moduleFileName();

}  // namespace platform
