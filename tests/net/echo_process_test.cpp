// The two example programs as separate processes: the server reports its port, the client calls
// "echo" on it once.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "NestedBson.h"
#include "NetTestUtil.h"

extern char** environ;

namespace {

// A child process with its standard output on a pipe.
class Child {
public:
    explicit Child(std::vector<std::string> args) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        if (::posix_spawn(&m_pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) m_pid = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(fds[1]);
        m_out = fds[0];
    }
    ~Child() {
        if (m_pid > 0) {
            ::kill(m_pid, SIGKILL);
            wait();
        }
        if (m_out >= 0) ::close(m_out);
    }
    bool started() const { return m_pid > 0; }
    // Everything written up to the first newline (without it), or "" after 20 s.
    std::string readLine() {
        std::string line;
        char c;
        while (::poll(std::vector<pollfd>{{m_out, POLLIN, 0}}.data(), 1, 20000) == 1 && ::read(m_out, &c, 1) == 1) {
            if (c == '\n') return line;
            line += c;
        }
        return line;
    }
    // The exit status, or -1 when it did not exit normally.
    int wait() {
        int status = 0;
        const pid_t pid = m_pid;
        m_pid = -1;
        if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
        return WEXITSTATUS(status);
    }
    void signal(int sig) { ::kill(m_pid, sig); }

private:
    pid_t m_pid = -1;
    int m_out = -1;
};

// The port a started echo server prints in its banner; "" when the banner is wrong.
std::string listeningPort(Child& server) {
    const std::string banner = server.readLine();
    const std::string prefix = "rpc_echo_server listening on 127.0.0.1:";
    if (banner.find(prefix) != 0) {
        ADD_FAILURE() << banner;
        return "";
    }
    return banner.substr(prefix.size());
}

}  // namespace

TEST(EchoPrograms, ClientAndServerRunARoundTripBetweenTwoProcesses) {
    Child server({RPC_ECHO_SERVER, "127.0.0.1", "0"});
    ASSERT_TRUE(server.started());
    const std::string port = listeningPort(server);
    ASSERT_FALSE(port.empty());

    Child client({RPC_ECHO_CLIENT, "127.0.0.1", port, "round trip"});
    ASSERT_TRUE(client.started());
    EXPECT_EQ(R"({ "text" : "round trip", "n" : 42 })", client.readLine());
    EXPECT_EQ(0, client.wait());

    // Nobody listening: the client reports the failure.
    Child refused({RPC_ECHO_CLIENT, "127.0.0.1", "1"});
    EXPECT_EQ(1, refused.wait());

    server.signal(SIGTERM);
    EXPECT_EQ(0, server.wait());
}

TEST(EchoPrograms, ServerProgramSurvivesBodiesNestedFarPastTheLimit) {
    Child server({RPC_ECHO_SERVER, "127.0.0.1", "0"});
    ASSERT_TRUE(server.started());
    const std::string port = listeningPort(server);
    ASSERT_FALSE(port.empty());

    nettest::RawPeer peer;
    peer.connect(static_cast<uint16_t>(std::stoi(port)));
    int64_t seq = 0;
    for (int depth : {10000, 100000}) {
        SCOPED_TRACE(depth);
        peer.write(nettest::packetOfBytes(bsontest::nestedRequest("echo", depth), ++seq));
        peer.write(nettest::request("echo", R"({"after": 1})", ++seq));
        const nettest::Received answer = nettest::readPacket(peer);
        EXPECT_EQ(seq, answer.header.seq);
        EXPECT_EQ(R"({ "status" : 0, "params" : { "after" : 1 } })", answer.doc().jsonString());
    }
    server.signal(SIGTERM);
    EXPECT_EQ(0, server.wait());
}
