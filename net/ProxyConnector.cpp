#include "net/ProxyConnector.h"

#include <boost/asio/connect.hpp>

#include <cstdlib>

namespace net {

namespace {

namespace asio = boost::asio;
using boost::asio::ip::tcp;

// Address text "host:port": split at the first ':'; no ':' or a leading one gives 0.0.0.0 and 0.
void splitTarget(const std::string& address, std::string& host, std::uint16_t& port) {
    const std::string::size_type colon = address.find(':');
    if (colon == std::string::npos || colon == 0) {
        host = "0.0.0.0";
        port = 0;
        return;
    }
    host = address.substr(0, colon);
    port = static_cast<std::uint16_t>(std::atoi(address.c_str() + colon + 1));
}

class ProxyCategory : public boost::system::error_category {
public:
    const char* name() const noexcept override { return "net.proxy"; }
    std::string message(int code) const override {
        switch (code) {
        case PROXY_ERR_HTTP_STATUS: return "HTTP proxy refused the CONNECT request";
        case PROXY_ERR_SOCKS5_AUTH: return "SOCKS5 proxy refused the user name or password";
        case PROXY_ERR_SOCKS5_CONNECT: return "SOCKS5 proxy refused the connect request";
        default: return "proxy error";
        }
    }
};

}  // namespace

const boost::system::error_category& proxyCategory() {
    static const ProxyCategory category;
    return category;
}

bool directConnect(const std::string& host, std::uint16_t port, boost::system::error_code& ec,
                   tcp::socket& socket) {
    tcp::resolver resolver(socket.get_executor());
    const tcp::resolver::results_type endpoints =
        resolver.resolve(tcp::v4(), host, std::to_string(port), ec);
    if (ec)
        return false;
    asio::connect(socket, endpoints, ec);
    return !ec;
}

int proxyConnect(const ProxySettings& settings, boost::system::error_code& ec,
                 const std::string& target, tcp::socket& socket) {
    return proxyConnect(settings, ec, target, socket, ProxyTimings());
}

int proxyConnect(const ProxySettings& settings, boost::system::error_code& ec,
                 const std::string& target, tcp::socket& socket, const ProxyTimings& timings) {
    ec.clear();
    switch (settings.type) {
    case ProxySettings::DIRECT: {
        std::string host;
        std::uint16_t port = 0;
        splitTarget(target, host, port);
        return directConnect(host, port, ec, socket) ? PROXY_CONNECTED : PROXY_FAILED;
    }
    case ProxySettings::HTTP:
    case ProxySettings::SOCKS4:
    case ProxySettings::SOCKS5:
        break;
    default:
        return PROXY_UNKNOWN_TYPE;
    }
    if (!directConnect(settings.host, settings.port, ec, socket))
        return PROXY_UNREACHABLE;
    if (settings.type == ProxySettings::HTTP)
        return httpProxyConnect(settings, ec, target, socket, timings);
    if (settings.type == ProxySettings::SOCKS4)
        return socks4Connect(settings, ec, target, socket, timings);
    return socks5Connect(settings, ec, target, socket, timings);
}

int httpProxyConnect(const ProxySettings&, boost::system::error_code& ec, const std::string&,
                     tcp::socket&, const ProxyTimings&) {
    ec = asio::error::operation_not_supported;
    return PROXY_FAILED;
}

int socks4Connect(const ProxySettings&, boost::system::error_code& ec, const std::string&,
                  tcp::socket&, const ProxyTimings&) {
    ec = asio::error::operation_not_supported;
    return PROXY_UNREACHABLE;
}

int socks5Connect(const ProxySettings&, boost::system::error_code& ec, const std::string&,
                  tcp::socket&, const ProxyTimings&) {
    ec = asio::error::operation_not_supported;
    return PROXY_UNREACHABLE;
}

}  // namespace net
