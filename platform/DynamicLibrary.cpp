#include "platform/DynamicLibrary.h"

#include <dlfcn.h>

namespace platform {

namespace {

std::string lastError() {
    const char* text = ::dlerror();
    return text ? text : "unknown error";
}

}  // namespace

void* loadLibrary(const std::string& path, std::string& error) {
    void* library = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!library) error = lastError();
    return library;
}

void* findSymbol(void* library, const std::string& name, std::string& error) {
    ::dlerror();  // a null symbol is only an error when dlerror says so
    void* symbol = ::dlsym(library, name.c_str());
    if (!symbol) error = lastError();
    return symbol;
}

}  // namespace platform
