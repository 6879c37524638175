#include "platform/ModulePath.h"

#include <unistd.h>

#include <vector>

namespace platform {

std::string moduleFileName() {
    // readlink does not report truncation directly: grow the buffer until the link fits.
    std::vector<char> buffer(256);
    for (;;) {
        ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
        if (n < 0) return std::string();
        if (static_cast<size_t>(n) < buffer.size()) return std::string(buffer.data(), static_cast<size_t>(n));
        if (buffer.size() >= 65536) return std::string();
        buffer.resize(buffer.size() * 2);
    }
}

}  // namespace platform
