/*
 * Checks how net::proxyConnect behaves when no proxy is involved, using only sockets on the
 * loopback address. With default settings it must connect straight to the target and report a
 * refused connection both in its result and in the error code. With a type it does not know it
 * must return a result of its own and leave the socket unopened. The tests run on one thread and
 * never run the io_context themselves.
 */
#include "net/ProxyConnector.h"

#include <gtest/gtest.h>

#include <boost/asio.hpp>

namespace {

namespace asio = boost::asio;
using boost::asio::ip::tcp;

// A port on 127.0.0.1 that was free a moment ago and has no listener now.
std::uint16_t closedPort(asio::io_context& io) {
    // Port 0 lets the system pick a free port. The acceptor closes when the function returns,
    // which leaves the number without a listener.
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    return acceptor.local_endpoint().port();
}

TEST(ProxyDirect, ConnectsToTargetOrReportsFailure) {
    asio::io_context io;
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    const std::string target = "127.0.0.1:" + std::to_string(acceptor.local_endpoint().port());

    net::ProxySettings direct;
    boost::system::error_code ec;
    tcp::socket socket(io);
    // This can finish before accept() is called below, because the system completes the connection
    // while it waits in the listener's queue. No second thread is needed.
    EXPECT_EQ(net::proxyConnect(direct, ec, target, socket), net::PROXY_CONNECTED);
    EXPECT_FALSE(ec);
    tcp::socket peer(io);
    acceptor.accept(peer);
    // Matching the two ends proves that the accepted connection is the one this socket made.
    EXPECT_EQ(peer.remote_endpoint(), socket.local_endpoint());

    // A new socket, since the first one is already connected.
    tcp::socket refused(io);
    EXPECT_EQ(net::proxyConnect(direct, ec, "127.0.0.1:" + std::to_string(closedPort(io)), refused),
              net::PROXY_FAILED);
    EXPECT_EQ(ec, asio::error::connection_refused);
}

TEST(ProxyDirect, UnknownTypeLeavesSocketAlone) {
    asio::io_context io;
    for (int type : {5, -1}) {
        net::ProxySettings settings;
        settings.type = type;
        boost::system::error_code ec;
        tcp::socket socket(io);
        EXPECT_EQ(net::proxyConnect(settings, ec, "127.0.0.1:1", socket), net::PROXY_UNKNOWN_TYPE);
        // The result alone would not show whether a connection was tried first; a socket that was
        // never opened does.
        EXPECT_FALSE(socket.is_open());
    }
}

}  // namespace
