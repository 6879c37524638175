/*
 * Turns the daemon's XML file into the members of a configuration object. load reads the whole
 * file as text, lets TinyXML parse it and hands each section under the root to its own loader. The
 * loaders write a member only when its attribute is present, so defaults survive a partial file.
 * The program and client lists are appended to and never cleared, so a second load on the same
 * object adds to them.
 */
#include "daemon/DaemonConfig.h"

#include <tinyxml.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "utils/LogCenter.h"

namespace kr::daemon {

namespace {

// The attribute as text; false when the element lacks it, so the member keeps its default.
bool readText(const TiXmlElement* e, const char* name, std::string& out) {
    const char* value = e->Attribute(name);
    if (!value) return false;
    out = value;
    return true;
}

bool readInt(const TiXmlElement* e, const char* name, int& out) {
    const char* value = e->Attribute(name);
    if (!value) return false;
    // Text that is not a number gives 0, not the default: only a missing attribute leaves out
    // unchanged.
    out = std::atoi(value);
    return true;
}

// The file's text with line ends made "\n", as TinyXML's own file loading does. Read here
// because that loading sizes its buffer by ftell, which a folder answers with a huge value.
bool readConfigText(const std::string& path, std::string& text) {
    std::error_code ec;
    // With the error code argument a missing path gives false instead of an exception.
    if (!std::filesystem::is_regular_file(path, ec)) return false;
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::stringstream all;
    all << in.rdbuf();
    const std::string raw = all.str();
    text.clear();
    text.reserve(raw.size());
    for (size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] != '\r') {
            text += raw[i];
        } else {
            text += '\n';
            // Skips the second half of a pair, so "a\r\nb" becomes "a\nb" and a lone "\r" still
            // ends a line.
            if (i + 1 < raw.size() && raw[i + 1] == '\n') ++i;
        }
    }
    return true;
}

}  // namespace

const char* getConfigFolder() { return "config"; }

bool CDaemonConfig::load(const std::string& rawPath) {
    std::string path = rawPath;
    // Each end is tested by itself, so a quote on one side only is dropped too.
    if (!path.empty() && path.front() == '"') path.erase(0, 1);
    if (!path.empty() && path.back() == '"') path.pop_back();

    std::string text;
    const bool read = readConfigText(path, text);
    TiXmlDocument doc;
    if (read) doc.Parse(text.c_str());
    if (!read || doc.Error()) {
        KR_LOG(utils::LOG_ERROR, "Daemon load config file error !");
        return false;
    }
    const TiXmlElement* root = doc.RootElement();
    if (!root) {
        KR_LOG(utils::LOG_ERROR, "Daemon load config error, root element is null !");
        return false;
    }
    try {
        if (const TiXmlElement* version = root->FirstChildElement("ConfigVersion"))
            readInt(version, "version_id", m_nVersion);
        // Repeated sections are all read: a later Global overrides the attributes it carries,
        // while the lists of the other sections grow.
        for (const TiXmlElement* e = root->FirstChildElement("Global"); e; e = e->NextSiblingElement("Global"))
            loadGlobal(e);
        for (const TiXmlElement* e = root->FirstChildElement("GuardedProcesses"); e;
             e = e->NextSiblingElement("GuardedProcesses"))
            loadGuardedProcesses(e);
        for (const TiXmlElement* e = root->FirstChildElement("Clients"); e; e = e->NextSiblingElement("Clients"))
            loadClients(e);
    } catch (...) {
        KR_LOG(utils::LOG_ERROR, "Daemon load config error (unknown) !");
        return false;
    }
    return true;
}

void CDaemonConfig::loadGlobal(const TiXmlElement* e) {
    readText(e, "listen_ip", m_strListenIp);
    readInt(e, "listen_port", m_nListenPort);
    readText(e, "logcfg", m_strLogCfg);
}

void CDaemonConfig::loadGuardedProcesses(const TiXmlElement* parent) {
    for (const TiXmlElement* e = parent->FirstChildElement("Process"); e; e = e->NextSiblingElement("Process")) {
        GuardedProcess process;
        // A program without a name could be neither started nor found again.
        if (!readText(e, "name", process.name) || process.name.empty()) {
            KR_LOG(utils::LOG_WARN, "Daemon config: Process element without a name skipped (line %d).",
                              e->Row());
            continue;
        }
        // The result is ignored because args may be absent; the program then has empty parameter
        // text.
        readText(e, "args", process.args);
        m_guardedProcesses.push_back(std::move(process));
    }
}

void CDaemonConfig::loadClients(const TiXmlElement* parent) {
    for (const TiXmlElement* e = parent->FirstChildElement("Client"); e; e = e->NextSiblingElement("Client")) {
        // A Client without an id adds nothing to the list.
        int id = 0;
        if (readInt(e, "id", id)) m_clientIds.push_back(id);
    }
}

}  // namespace kr::daemon
