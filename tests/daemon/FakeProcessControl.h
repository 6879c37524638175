// Internal to tests/daemon/: included by its own suites only.
// A process table in memory for the server tests: started programs are alive until killed or
// marked dead; programs can be made to fail, never start or never die. Guarded by a lock, since
// the loopback tests read it while the daemon's thread runs.
#pragma once

#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "daemon/ProcessFunctions.h"

namespace daemontest {

class FakeProcessControl : public kr::daemon::IProcessControl {
public:
    int startProcess(const std::string& path, const std::string& args) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        const std::string name = path.substr(path.rfind('/') + 1);
        m_events.push_back("start " + path + " " + args);
        if (m_failing.count(name)) return -1;
        const int pid = m_nextPid++;
        if (!m_neverStarting.count(name)) m_alive[pid] = name;
        return pid;
    }
    void killProcessesByName(const std::string& name) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_events.push_back("kill " + name);
        if (m_neverDying.count(name)) return;
        for (auto it = m_alive.begin(); it != m_alive.end();) it = it->second == name ? m_alive.erase(it) : ++it;
    }
    bool isProcessAlive(int pid, const std::string& name) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        const auto it = m_alive.find(pid);
        return it != m_alive.end() && it->second == name;
    }
    bool isProcessRunning(const std::string& name) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (const auto& [pid, n] : m_alive)
            if (n == name) return true;
        return false;
    }
    void reapChildren() override {}

    // A program left running from before the daemon started.
    void addRunning(int pid, const std::string& name) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_alive[pid] = name;
    }
    void die(int pid) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_alive.erase(pid);
    }
    void failStarting(const std::string& name) { set(m_failing, name); }
    void neverStart(const std::string& name) { set(m_neverStarting, name); }
    void neverDie(const std::string& name) { set(m_neverDying, name); }
    // The events since the last call ("start <path> <args>", "kill <name>").
    std::vector<std::string> takeEvents() {
        std::lock_guard<std::mutex> lock(m_mutex);
        std::vector<std::string> out;
        out.swap(m_events);
        return out;
    }
    size_t aliveCount() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_alive.size();
    }

private:
    void set(std::set<std::string>& s, const std::string& name) {
        std::lock_guard<std::mutex> lock(m_mutex);
        s.insert(name);
    }

    std::mutex m_mutex;
    int m_nextPid = 100;
    std::map<int, std::string> m_alive;
    std::set<std::string> m_failing, m_neverStarting, m_neverDying;
    std::vector<std::string> m_events;
};

}  // namespace daemontest
