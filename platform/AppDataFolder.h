// Public header of krframework.
// Stands in for SHGetFolderPathA(CSIDL_APPDATA): the XDG data folder of the user.
#pragma once

#include <string>

namespace platform {

// $XDG_DATA_HOME when set and absolute, else $HOME/.local/share; empty when neither is usable.
std::string appDataFolder();

}  // namespace platform
