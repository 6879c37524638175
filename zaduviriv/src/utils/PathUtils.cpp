/*
 * Cuts folders out of path texts, hands program and data locations on from the platform layer, and
 * converts between narrow and wide text.
 */
#include "utils/PathUtils.h"

#include "platform/AppDataFolder.h"
#include "platform/CodePage.h"
#include "platform/ModulePath.h"

namespace utils {

std::string getDirName(const std::string& path) {
    // A backslash counts only when there is no '/' at all: "a/b\c" gives "a", and "/a" gives the
    // empty text.
    size_t pos = path.rfind('/');
    if (pos == std::string::npos) pos = path.rfind('\\');
    if (pos == std::string::npos) return path;
    return path.substr(0, pos);
}

std::string getModuleFileName() { return platform::moduleFileName(); }

std::string getModuleDir() { return getDirName(getModuleFileName()); }

std::string getAppDataFolder() { return platform::appDataFolder(); }

std::string wstringToString(const std::wstring& text) {
    if (text.empty()) return std::string();
    // Like the wide-to-narrow call of the system: the text ends at its first terminator.
    std::wstring_view view(text.c_str());
    return platform::wideToNarrow(view);
}

std::wstring stringToWstring(const std::string& text) {
    std::wstring wide = platform::narrowToWide(text);
    // One mark goes; a second one would stay as text.
    if (!wide.empty() && wide[0] == 0xFEFF) wide.erase(0, 1);
    return wide;
}

}  // namespace utils
