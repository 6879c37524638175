// Public header of krframework.
// Proxy connector: connects a TCP socket to "host:port" directly or through an HTTP CONNECT,
// SOCKS4 or SOCKS5 proxy. Every step blocks the calling thread; nothing is logged here (the
// settings carry a password).
//
// Bytes after the proxy's reply: the connector never consumes more than the proxy's own reply.
// The HTTP reply is peeked and only the bytes up to and including its blank line are taken, the
// SOCKS replies are read by their exact lengths, so whatever the target sends first stays in the
// socket for the caller's connection to read.
//
// HTTP accepts any "HTTP/1.x 200" status line. SOCKS4 resolves a host name here (IPv4) and
// refuses one that does not resolve before sending anything; SOCKS5 passes names to the proxy as
// a domain name. SOCKS5 offers one method (user/password when authenticate is set, else none)
// and refuses a proxy that picks any other.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include <chrono>
#include <cstdint>
#include <string>

namespace net {

struct ProxySettings {
    enum Type : std::int32_t { DIRECT = 0, HTTP = 1, SOCKS4 = 2, SOCKS5 = 3 };

    std::int32_t type = DIRECT;
    std::string host;             // proxy host, name or address
    std::uint16_t port = 0;
    bool authenticate = false;    // SOCKS5 only: offer and perform user/password authentication
    std::string user;
    std::string password;         // a secret: never log it
};

// Tests shorten the wait; production keeps the default.
struct ProxyTimings {
    // How long the proxy may take to deliver its whole first reply.
    std::chrono::milliseconds firstAnswer{10000};
};

// Results of proxyConnect.
enum ProxyResult : int {
    PROXY_CONNECTED = 0,
    PROXY_UNREACHABLE = 1,      // proxy not reachable, SOCKS4 exchange or first SOCKS5 exchange failed
    PROXY_FAILED = 2,           // direct connect, HTTP exchange, SOCKS4 reply or SOCKS5 connect failed
    PROXY_TIMED_OUT = 3,        // no (complete) first answer in time
    PROXY_UNKNOWN_TYPE = 4,
};

// Protocol error codes set in the error-code out parameter (category proxyCategory()).
enum ProxyError : int {
    PROXY_ERR_HTTP_STATUS = 11130,       // HTTP status line is not "HTTP/1.x 200"
    PROXY_ERR_SOCKS5_AUTH = 27526,       // SOCKS5 user/password refused
    PROXY_ERR_SOCKS5_CONNECT = 31826,    // SOCKS5 connect request refused or malformed reply
};
const boost::system::error_category& proxyCategory();

// Resolves host (IPv4) and port and connects socket to the first endpoint that accepts.
bool directConnect(const std::string& host, std::uint16_t port, boost::system::error_code& ec,
                   boost::asio::ip::tcp::socket& socket);

// Connects socket to target ("host:port") as settings.type says; returns a ProxyResult.
// ec carries the socket error of a failed step, a ProxyError, or stays clear for refusals that
// carry no code (SOCKS4 reply, first SOCKS5 reply). On failure the socket is left as it stands.
int proxyConnect(const ProxySettings& settings, boost::system::error_code& ec,
                 const std::string& target, boost::asio::ip::tcp::socket& socket);
int proxyConnect(const ProxySettings& settings, boost::system::error_code& ec,
                 const std::string& target, boost::asio::ip::tcp::socket& socket,
                 const ProxyTimings& timings);

// The single forms, on a socket already connected to the proxy.
int httpProxyConnect(const ProxySettings& settings, boost::system::error_code& ec,
                     const std::string& target, boost::asio::ip::tcp::socket& socket,
                     const ProxyTimings& timings = ProxyTimings());
int socks4Connect(const ProxySettings& settings, boost::system::error_code& ec,
                  const std::string& target, boost::asio::ip::tcp::socket& socket,
                  const ProxyTimings& timings = ProxyTimings());
int socks5Connect(const ProxySettings& settings, boost::system::error_code& ec,
                  const std::string& target, boost::asio::ip::tcp::socket& socket,
                  const ProxyTimings& timings = ProxyTimings());

}  // namespace net
