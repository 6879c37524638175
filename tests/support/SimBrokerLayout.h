// Internal to tests/: a bin/-like folder in which the broker host program runs with the
// paper-trading plug-in on the sample files, on a free loopback port.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>

#include "NetTestUtil.h"
#include "ProgramRun.h"
#include "TempDir.h"

namespace simbrokertest {

using nettest::freePort;

// The text with the first line that starts with the key's "key=" replaced by "key=value".
inline std::string setKey(std::string text, const std::string& key, const std::string& value) {
    const size_t at = text.find("\n" + key + "=");
    if (at == std::string::npos) return text;
    const size_t end = text.find('\n', at + 1);
    return text.replace(at + 1, end - at - 1, key + "=" + value);
}

// The plug-in (plugIn, the built module) in modules/, copies of the sample files of configDir in
// config/, the host's port replaced by the given one. The module's state file goes to the
// folder's data/ (the child inherits the environment).
inline void layOut(const krtest::TempDir& dir, uint16_t port, const std::string& plugIn, const std::string& configDir) {
    namespace fs = std::filesystem;
    ::setenv("XDG_DATA_HOME", dir.file("data").c_str(), 1);
    fs::create_directories(dir.file("config"));
    fs::create_directories(dir.file("modules"));
    fs::copy_file(plugIn, dir.file("modules/KrSimBroker.so"));
    for (const char* name : {"KrSimBroker.ini", "KrBroker.log4cxx.properties", "broker_probe.ini"})
        fs::copy_file(configDir + "/" + name, dir.file(std::string("config/") + name));
    const std::string host = krtest::readWhole(configDir + "/KrBroker.ini");
    dir.write("config/KrBroker.ini", setKey(host, "port", std::to_string(port)));
}

// Runs a copy of the host program under a name of its own (a process daemon on the machine stops
// every "KrBroker") in the folder; false when its port does not open.
inline bool startHost(std::unique_ptr<krtest::ProgramRun>& run, const krtest::TempDir& dir, const std::string& program,
                      uint16_t port) {
    std::filesystem::copy_file(program, dir.file("broker_under_test"));
    run = std::make_unique<krtest::ProgramRun>(dir.file("broker_under_test").c_str(), dir,
                                               std::vector<std::string>{"config/KrBroker.ini"});
    nettest::RawPeer peer;
    return krtest::connectWhenOpen(peer, port);
}

}  // namespace simbrokertest
