// Public header of krframework.
// Path and code-page helpers. Narrow texts are in the process's code page (GBK) unless said
// otherwise; file-system paths are the system's own bytes.
#pragma once

#include <string>

namespace utils {

// The text before the last '/', else before the last '\\', else the whole path (no separator).
std::string getDirName(const std::string& path);
// Full path of the running program file.
std::string getModuleFileName();
// The running program's folder, without a trailing separator.
std::string getModuleDir();
// The user's application-data folder ($XDG_DATA_HOME or $HOME/.local/share); empty if unknown.
std::string getAppDataFolder();

// Wide text to the narrow code page ('?' for characters it lacks); empty for empty input.
std::string wstringToString(const std::wstring& text);
// Narrow text to wide; a leading byte-order mark U+FEFF is dropped.
std::wstring stringToWstring(const std::string& text);

}  // namespace utils
