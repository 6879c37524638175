// Internal to tests/programs/: the sample configuration laid out in a bin/-like folder under this
// test's names. A running daemon kills every process of this user that bears a name it guards, so
// the programs run as copies named after the test, with the samples' ports moved to free ones.
#pragma once

#include <netinet/in.h>
#include <unistd.h>

#include <cctype>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "NetTestUtil.h"
#include "ProgramRun.h"
#include "TempDir.h"
#include "platform/ProcessKill.h"
#include "platform/ProcessTable.h"

namespace sampletest {

namespace fs = std::filesystem;

inline std::vector<int> pidsOf(const std::string& name) {
    std::vector<int> pids;
    for (const auto& p : platform::listOwnProcesses())
        if (p.baseName == name) pids.push_back(p.pid);
    return pids;
}

// Every sample port ("port=N", port="N", "127.0.0.1:N") becomes a free one, the same sample port the
// same new port in every file, so the programs still find each other. Taken below the ephemeral
// range: a port 0 bind released there was soon another suite's local port, and a restarted program
// then could not listen on it again.
class PortMap {
public:
    PortMap() = default;
    PortMap(const PortMap&) = delete;
    PortMap& operator=(const PortMap&) = delete;
    std::string rewrite(const std::string& text) {
        std::string out;
        for (size_t at = 0; at < text.size();) {
            const size_t digits = portAt(text, at);
            if (digits == at) {
                out += text[at++];
                continue;
            }
            out.append(text, at, digits - at);
            at = digits;
            while (at < text.size() && std::isdigit(static_cast<unsigned char>(text[at]))) ++at;
            out += std::to_string(of(text.substr(digits, at - digits)));
        }
        return out;
    }
    // The port that replaced a sample port.
    uint16_t of(const std::string& samplePort) {
        auto found = m_ports.find(samplePort);
        if (found != m_ports.end()) return found->second;
        // Held until release(), so no two sample ports get the same free port.
        uint16_t port = nettest::freePort();
        while (!hold(port)) port = nettest::freePort();
        return m_ports[samplePort] = port;
    }
    std::string address(const std::string& samplePort) { return "127.0.0.1:" + std::to_string(of(samplePort)); }
    // The ports are given back before the programs bind them.
    void release() {
        for (int s : m_held) ::close(s);
        m_held.clear();
    }
    ~PortMap() { release(); }

private:
    // Where the digits of a port start when one of the prefixes is at `at`; `at` otherwise.
    static size_t portAt(const std::string& text, size_t at) {
        for (const char* prefix : {"port=\"", "port=", "127.0.0.1:"}) {
            const size_t end = at + std::strlen(prefix);
            if (text.compare(at, std::strlen(prefix), prefix) == 0 && end < text.size() &&
                std::isdigit(static_cast<unsigned char>(text[end])))
                return end;
        }
        return at;
    }

    // Binds the port (without listening) until release(); false when it was taken meanwhile.
    bool hold(uint16_t port) {
        const int s = nettest::boundSocket(port, INADDR_LOOPBACK);
        if (s >= 0) m_held.push_back(s);
        return s >= 0;
    }

    std::map<std::string, uint16_t> m_ports;
    std::vector<int> m_held;
};

// Kills what a failed run may leave behind: the daemon's programs outlive it.
struct KillAtEnd {
    std::vector<std::string> names;
    ~KillAtEnd() {
        for (const auto& name : names)
            for (int pid : pidsOf(name)) platform::killProcess(pid);
    }
};

#ifdef KR_SERVICE
// The programs the sample daemon guards, as this build made them (the suite defines where).
inline std::map<std::string, std::string> builtPrograms() {
    return {{"KrSimAccountServer", KR_ACCOUNT_SERVER},
            {"KrSimMdFront", KR_MD_FRONT},
            {"KrMdQuoter", KR_MD_QUOTER},
            {"KrBroker", KR_BROKER},
            {"KrService", KR_SERVICE}};
}
#endif

// The samples of samplesDir in bin/config with their ports moved (edit may change a file's text
// first), the daemon's guarded programs (sample name -> built file) and the paper-trading plug-in
// placed under this test's names, the daemon at daemonPath.
class SampleLayout {
public:
    using Edit = std::function<std::string(const std::string& file, const std::string& text)>;

    void layOut(const std::string& samplesDir, const std::map<std::string, std::string>& built,
                const std::string& plugIn, const std::string& daemon, const Edit& edit = nullptr) {
        fs::create_directories(bin.file("logs"));
        fs::create_directories(bin.file("appdata"));
        fs::copy(samplesDir, bin.file("config"), fs::copy_options::recursive);
        const std::string suffix = "_t" + std::to_string(::getpid());
        for (const auto& entry : fs::directory_iterator(bin.file("config"))) {
            const std::string ext = entry.path().extension().string();
            if (ext != ".xml" && ext != ".ini" && ext != ".json") continue;
            const std::string name = entry.path().filename().string();
            std::string text = krtest::readWhole(entry.path().string());
            if (edit) text = edit(name, text);
            text = ports.rewrite(text);
            if (name == "KrDaemon.xml") {
                const std::string tag = "<Process name=\"";
                for (size_t at = text.find(tag); at != std::string::npos; at = text.find(tag, at)) {
                    at += tag.size();
                    const std::string program = text.substr(at, text.find('"', at) - at);
                    copyOf[program] = program + suffix;
                    text.insert(at + program.size(), suffix);
                }
            }
            bin.write("config/" + name, text);
        }
        ASSERT_EQ(copyOf.size(), built.size()) << "the daemon's sample guards other programs";
        for (const auto& [sample, copy] : copyOf) {
            ASSERT_EQ(built.count(sample), 1u) << sample;
            krtest::placeProgram(built.at(sample), bin.file(copy));
            leftovers.names.push_back(copy);
        }
        fs::create_directories(bin.file("modules"));
        krtest::placeProgram(plugIn, bin.file("modules/KrSimBroker.so"));
        daemonPath = bin.file("KrDaemon" + suffix);
        krtest::placeProgram(daemon, daemonPath);
    }

    krtest::TempDir bin;
    PortMap ports;
    std::map<std::string, std::string> copyOf;  // sample name -> this test's name
    KillAtEnd leftovers;
    std::string daemonPath;
};

}  // namespace sampletest
