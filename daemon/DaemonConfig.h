// Public header of krdaemon.
// The daemon's XML configuration: where it listens, its log configuration and the programs it
// guards. Public to the daemon's users (its program and tests).
#pragma once

#include <string>
#include <vector>

class TiXmlElement;

namespace kr::daemon {

struct GuardedProcess {
    std::string name;  // program file name, relative to the daemon's own folder
    std::string args;  // its parameter text
};

class CDaemonConfig {
public:
    virtual ~CDaemonConfig() = default;

    // Reads the file (one pair of surrounding double quotes dropped from the path). False, with an
    // ERROR line, when the file cannot be read or parsed or has no root element. An element lacking
    // an attribute keeps that member's default; a Process without a name is skipped with a WARN.
    bool load(const std::string& path);

    std::string m_strListenIp;
    int m_nListenPort = 0;
    std::string m_strLogCfg;
    std::vector<GuardedProcess> m_guardedProcesses;
    std::vector<int> m_clientIds;  // read, used by nothing
    int m_nVersion = -1;

private:
    void loadGlobal(const TiXmlElement* element);
    void loadGuardedProcesses(const TiXmlElement* element);
    void loadClients(const TiXmlElement* element);
};

// The folder of the configuration files, relative to the daemon's own folder.
const char* getConfigFolder();

}  // namespace kr::daemon
