// Internal to tests/ and bench/: shared by the suites and the benchmarks.
// The one way the suites and benchmarks start a program: a child process (posix_spawn, no shell)
// in a working folder of its choosing, its standard output on a pipe or in a file, its standard
// error in a file or inherited; killed with SIGKILL and collected when the object goes.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace krtest {

// How a child is started. args[0] is the program's path.
struct ChildSpec {
    std::vector<std::string> args;
    std::string workDir;  // empty: the parent's
    // Standard output: on a pipe that readLine reads, else into outFile (created or emptied) when
    // one is given, else the parent's. Standard error: into errFile when given, else the parent's.
    bool outPipe = false;
    std::string outFile;
    std::string errFile;
};

class Child {
public:
    explicit Child(ChildSpec setup) { start(setup); }
    // Standard output on a pipe; workDir, when given, is its working folder.
    explicit Child(std::vector<std::string> args, const std::string& workDir = std::string()) {
        ChildSpec setup;
        setup.args = std::move(args);
        setup.workDir = workDir;
        setup.outPipe = true;
        start(setup);
    }
    ~Child() {
        if (m_pid > 0) {
            ::kill(m_pid, SIGKILL);
            wait();
        }
        if (m_out >= 0) ::close(m_out);
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    bool started() const { return m_pid > 0; }
    // The process id while it has not been collected; -1 after.
    pid_t pid() const { return m_pid; }
    // Everything written up to the first newline (without it), or what came within 20 s.
    std::string readLine() {
        std::string line;
        char c;
        pollfd pfd{m_out, POLLIN, 0};
        while (::poll(&pfd, 1, 20000) == 1 && ::read(m_out, &c, 1) == 1) {
            if (c == '\n') return line;
            line += c;
        }
        return line;
    }
    // Waits for the end: the exit status (0-255), or -1 when it did not exit normally.
    int wait() {
        int status = 0;
        const pid_t pid = m_pid;
        m_pid = -1;
        if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
        return WEXITSTATUS(status);
    }
    // The exit status (0-255) once it ended within the limit (checked every 2 ms); -1 when it did
    // not exit normally, or is still running after the limit (it then stays running).
    int exitCode(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
        int status = 0;
        const auto end = std::chrono::steady_clock::now() + limit;
        while (::waitpid(m_pid, &status, WNOHANG) != m_pid) {
            if (std::chrono::steady_clock::now() > end) return -1;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        m_pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    // True while it runs (an ended one is collected).
    bool running() {
        if (m_pid <= 0) return false;
        if (::waitpid(m_pid, nullptr, WNOHANG) != m_pid) return true;
        m_pid = -1;
        return false;
    }
    void signal(int sig) { ::kill(m_pid, sig); }

private:
    void start(ChildSpec& setup) {
        int fds[2] = {-1, -1};
        if (setup.outPipe && ::pipe2(fds, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        if (!setup.workDir.empty()) posix_spawn_file_actions_addchdir_np(&actions, setup.workDir.c_str());
        const int created = O_WRONLY | O_CREAT | O_TRUNC;
        if (setup.outPipe)
            posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
        else if (!setup.outFile.empty())
            posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, setup.outFile.c_str(), created, 0600);
        if (!setup.errFile.empty())
            posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, setup.errFile.c_str(), created, 0600);
        std::vector<char*> argv;
        for (auto& a : setup.args) argv.push_back(a.data());
        argv.push_back(nullptr);
        if (::posix_spawn(&m_pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) m_pid = -1;
        posix_spawn_file_actions_destroy(&actions);
        if (setup.outPipe) {
            ::close(fds[1]);
            m_out = fds[0];
        }
    }

    pid_t m_pid = -1;
    int m_out = -1;
};

}  // namespace krtest
