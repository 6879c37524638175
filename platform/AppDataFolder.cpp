#include "platform/AppDataFolder.h"

#include <cstdlib>

namespace platform {

std::string appDataFolder() {
    // A relative XDG_DATA_HOME is invalid by the XDG rules and must be ignored.
    const char* xdg = std::getenv("XDG_DATA_HOME");
    if (xdg != nullptr && xdg[0] == '/') return std::string(xdg);
    const char* home = std::getenv("HOME");
    if (home != nullptr && home[0] != '\0') {
        std::string folder(home);
        if (folder.back() != '/') folder += '/';
        return folder + ".local/share";
    }
    return std::string();
}

}  // namespace platform
