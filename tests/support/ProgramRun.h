// Internal to tests/: shared by the suites.
// Shared by the suites that start a program of the system: the program run as a child process in
// a folder laid out like bin/, its standard output and error in files of that folder.
#pragma once

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ChildProcess.h"
#include "NetTestUtil.h"
#include "TempDir.h"

namespace krtest {

inline std::string readWhole(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Puts a built program (or plug-in) at path: a hard link where the file system allows, else a copy.
// The process then bears the new file's name.
inline void placeProgram(const std::string& built, const std::string& path) {
    std::error_code ec;
    std::filesystem::create_hard_link(built, path, ec);
    if (ec) std::filesystem::copy_file(built, path);
}

// Connects the peer once the program listens on the port; false when it does not within 10 s.
inline bool connectWhenOpen(nettest::RawPeer& peer, uint16_t port) {
    return nettest::waitUntil([&] {
        try {
            peer.connect(port);
            return true;
        } catch (const std::exception&) {
            return false;
        }
    });
}

// A program of the system started by Child in the folder, standard output and error in its
// out.txt and err.txt.
class ProgramRun : public Child {
public:
    ProgramRun(const char* program, const TempDir& dir, std::vector<std::string> args)
        : Child(childSetup(program, dir, std::move(args))), m_dir(dir) {
        EXPECT_TRUE(started()) << program;
    }

    std::string out() const { return readWhole(m_dir.file("out.txt")); }
    std::string err() const { return readWhole(m_dir.file("err.txt")); }

private:
    static ChildSpec childSetup(const char* program, const TempDir& dir, std::vector<std::string> args) {
        ChildSpec s;
        s.args.push_back(program);
        for (auto& a : args) s.args.push_back(std::move(a));
        s.workDir = dir.path();
        s.outFile = dir.file("out.txt");
        s.errFile = dir.file("err.txt");
        return s;
    }
    const TempDir& m_dir;
};

}  // namespace krtest
