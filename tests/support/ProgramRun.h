// Internal to tests/: shared by the suites.
// Shared by the suites that start a program of the system: the program run as a child process in
// a folder laid out like bin/, its standard output and error in files of that folder.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "NetTestUtil.h"
#include "TempDir.h"

extern char** environ;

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

class ProgramRun {
public:
    ProgramRun(const char* program, const TempDir& dir, std::vector<std::string> args) : m_dir(dir) {
        std::vector<char*> argv{const_cast<char*>(program)};
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addchdir_np(&actions, dir.path().c_str());
        posix_spawn_file_actions_addopen(&actions, 1, dir.file("out.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addopen(&actions, 2, dir.file("err.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        EXPECT_EQ(0, posix_spawn(&m_pid, program, &actions, nullptr, argv.data(), environ));
        posix_spawn_file_actions_destroy(&actions);
    }
    ~ProgramRun() {
        if (m_pid > 0) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
        }
    }
    ProgramRun(const ProgramRun&) = delete;
    ProgramRun& operator=(const ProgramRun&) = delete;

    // The exit code, or -1 when it is still running after the limit.
    int exitCode(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
        int status = 0;
        if (!nettest::waitUntil([&] { return ::waitpid(m_pid, &status, WNOHANG) == m_pid; }, limit)) return -1;
        m_pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    // True while the program runs (an ended one is collected).
    bool running() {
        if (m_pid <= 0) return false;
        if (::waitpid(m_pid, nullptr, WNOHANG) != m_pid) return true;
        m_pid = -1;
        return false;
    }
    // The process id while it has not been collected; -1 after.
    pid_t pid() const { return m_pid; }
    std::string out() const { return readWhole(m_dir.file("out.txt")); }
    std::string err() const { return readWhole(m_dir.file("err.txt")); }

private:
    const TempDir& m_dir;
    pid_t m_pid = -1;
};

}  // namespace krtest
