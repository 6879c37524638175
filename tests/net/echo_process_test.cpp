// The two example programs as separate processes: the server reports its port, the client calls
// "echo" on it once.
#include <gtest/gtest.h>

#include <signal.h>

#include <string>

#include "ChildProcess.h"
#include "NestedBson.h"
#include "NetTestUtil.h"

namespace {

using krtest::Child;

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
