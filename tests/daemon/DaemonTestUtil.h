// Internal to tests/daemon/: included by its own suites only.
// Helpers of the daemon suites: copies of the test programs, the sleeper's start report and small
// file helpers, over the shared temporary folder, waiting, log capture and child processes.
#pragma once

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "ChildProcess.h"
#include "LogCapture.h"
#include "NetTestUtil.h"
#include "TempDir.h"

namespace daemontest {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using krtest::Child;
using nettest::waitUntil;

inline void writeFile(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

inline std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
}

// Copies a program file (with its permissions) to folder/name and returns the new path.
inline std::string copyProgram(const std::string& from, const std::string& folder, const std::string& name) {
    const std::string to = folder + "/" + name;
    fs::copy_file(from, to, fs::copy_options::overwrite_existing);
    return to;
}

// What a kr_test_sleeper wrote when it started (KR_SLEEPER_REPORT_DIR).
struct SleeperReport {
    std::string cwd;
    std::vector<std::string> args;
    std::vector<std::string> fds;  // "<fd> <link>"
    std::string sigIgnored, sigBlocked;
};

inline std::optional<SleeperReport> readReport(const std::string& folder, int pid) {
    std::ifstream in(folder + "/" + std::to_string(pid) + ".report");
    if (!in) return std::nullopt;
    SleeperReport r;
    std::string line;
    while (std::getline(in, line)) {
        const size_t blank = line.find(' ');
        const std::string key = line.substr(0, blank);
        const std::string value = blank == std::string::npos ? std::string() : line.substr(blank + 1);
        if (key == "cwd") r.cwd = value;
        else if (key == "arg") r.args.push_back(value);
        else if (key == "fd") r.fds.push_back(value);
        else if (key == "sigign") r.sigIgnored = value;
        else if (key == "sigblk") r.sigBlocked = value;
    }
    return r;
}

inline std::optional<SleeperReport> waitReport(const std::string& folder, int pid) {
    std::optional<SleeperReport> r;
    waitUntil([&] { return (r = readReport(folder, pid)).has_value(); });
    return r;
}

// True when the signal's bit is set in a /proc status mask (hexadecimal text).
inline bool maskHas(const std::string& hexMask, int sig) {
    return (std::stoull(hexMask, nullptr, 16) >> (sig - 1)) & 1ULL;
}

}  // namespace daemontest
