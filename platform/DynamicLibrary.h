// Public header of krframework.
// Stands in for LoadLibraryA and GetProcAddress: plug-ins are shared objects opened with dlopen
// and resolved with dlsym. A library once opened is never closed.
#pragma once

#include <string>

namespace platform {

// Opens the library at path (RTLD_NOW | RTLD_LOCAL); nullptr on failure, with dlerror's text in
// error. A path holding '/' is opened as it stands, never searched for.
void* loadLibrary(const std::string& path, std::string& error);
// The address of the exported symbol; nullptr on failure, with dlerror's text in error.
void* findSymbol(void* library, const std::string& name, std::string& error);

}  // namespace platform
