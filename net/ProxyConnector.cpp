/*
 * Opens a blocking TCP connection to a target, either directly or through an HTTP, SOCKS4 or
 * SOCKS5 proxy. proxyConnect picks the route; for a proxy it first connects the socket to the
 * proxy and then runs the matching handshake on that same socket. Each handshake consumes exactly
 * the proxy's reply when it succeeds, so the next byte read belongs to the target. The wait for
 * the proxy's first answer is bounded by timings.firstAnswer. Callers must judge by the returned
 * status, because some refusals leave ec clear.
 */
#include "net/ProxyConnector.h"

#include "utils/StringUtils.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <poll.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <vector>

namespace net {

namespace {

namespace asio = boost::asio;
using boost::asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using Bytes = std::vector<std::uint8_t>;

// A proxy that streams an endless header would otherwise grow it without limit.
constexpr std::size_t kMaxHttpReply = 64 * 1024;

// Supplies the texts for the ProxyError codes. Boost compares categories by identity, so codes are
// built with the single instance that proxyCategory() returns.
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

boost::system::error_code proxyError(ProxyError code) {
    return boost::system::error_code(code, proxyCategory());
}

// A timeout is kept apart from other failures because the handshakes report it as PROXY_TIMED_OUT.
enum class Io { Ok, TimedOut, Failed };

// Waits until the socket is readable or the deadline passes (poll: no descriptor-number limit).
Io waitReadable(tcp::socket& socket, Clock::time_point deadline, boost::system::error_code& ec) {
    for (;;) {
        // The time left is worked out afresh in each round, so an interrupted poll does not extend
        // the deadline. The cast truncates: less than 1 ms left counts as 0 and times out.
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) {
            ec = asio::error::timed_out;
            return Io::TimedOut;
        }
        pollfd fd{socket.native_handle(), POLLIN, 0};
        // The cap keeps the value within poll's int argument. 1 << 30 ms is about 12 days; with a
        // later deadline poll returns 0 and the loop simply waits again.
        const int n = ::poll(&fd, 1, static_cast<int>(std::min<long long>(left.count(), 1 << 30)));
        if (n > 0)
            return Io::Ok;  // readable, closed or in error: the read reports which
        if (n < 0 && errno != EINTR) {
            ec = boost::system::error_code(errno, boost::system::system_category());
            return Io::Failed;
        }
    }
}

// Reads exactly size bytes; with a deadline the whole reply must arrive before it.
Io readExact(tcp::socket& socket, std::uint8_t* data, std::size_t size,
             const Clock::time_point* deadline, boost::system::error_code& ec) {
    // Without a deadline the read blocks until all bytes have arrived or the stream fails.
    if (!deadline) {
        asio::read(socket, asio::buffer(data, size), ec);
        return ec ? Io::Failed : Io::Ok;
    }
    std::size_t got = 0;
    // TCP may deliver a reply in pieces: 8 bytes can come as 3 and then 5. The deadline is a fixed
    // point in time, so slow pieces share it instead of restarting it. A closed stream sets ec and
    // ends the loop.
    while (got < size) {
        const Io waited = waitReadable(socket, *deadline, ec);
        if (waited != Io::Ok)
            return waited;
        got += socket.read_some(asio::buffer(data + got, size - got), ec);
        if (ec)
            return Io::Failed;
    }
    return Io::Ok;
}

bool writeAll(tcp::socket& socket, const void* data, std::size_t size,
              boost::system::error_code& ec) {
    asio::write(socket, asio::buffer(data, size), ec);
    return !ec;
}

// Takes the HTTP reply header up to and including its blank line and nothing after it: the
// bytes are peeked first and only the header's own bytes are consumed.
Io readHttpHeader(tcp::socket& socket, std::string& header, Clock::time_point deadline,
                  boost::system::error_code& ec) {
    static const std::string kEnd = "\r\n\r\n";
    std::array<char, 1024> peeked;
    for (;;) {
        const Io waited = waitReadable(socket, deadline, ec);
        if (waited != Io::Ok)
            return waited;
        // Peeking leaves the bytes in the socket, so the number to consume can be decided after
        // looking at them.
        const std::size_t n =
            socket.receive(asio::buffer(peeked), tcp::socket::message_peek, ec);
        if (ec)
            return Io::Failed;
        std::size_t take = n;
        bool complete = false;
        for (std::size_t i = 0; i < n && !complete; ++i) {
            header.push_back(peeked[i]);
            // The end is looked for in the collected header, not in this chunk, so a blank line
            // split over two peeks is still found.
            complete = header.size() >= kEnd.size() &&
                       header.compare(header.size() - kEnd.size(), kEnd.size(), kEnd) == 0;
            if (complete)
                take = i + 1;
        }
        // Consumes bytes that were just peeked, so it does not wait. If "HTTP/1.1 200 OK" and its
        // blank line (19 bytes) arrive with 5 bytes of tunnel data, n is 24 and take is 19, and
        // the 5 bytes stay for the caller.
        asio::read(socket, asio::buffer(peeked.data(), take), ec);
        if (ec)
            return Io::Failed;
        if (complete)
            return Io::Ok;
        // Tested after the completeness check, once per chunk of at most 1024 bytes, so the header
        // can pass the limit by up to one chunk before it is refused.
        if (header.size() > kMaxHttpReply) {
            ec = asio::error::message_size;
            return Io::Failed;
        }
    }
}

// "HTTP/1.x 200" at the start of the first non-empty line.
bool httpStatusOk(const std::string& header) {
    std::string::size_type begin = 0;
    std::string line;
    while (begin < header.size()) {
        std::string::size_type end = header.find('\n', begin);
        if (end == std::string::npos)
            end = header.size();
        line.assign(header, begin, end - begin);
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (!line.empty())
            break;
        begin = end + 1;
    }
    static const std::string kVersion = "HTTP/1.";
    // The shortest line accepted is 12 characters: the 7 of "HTTP/1.", one digit and " 200". A
    // header with nothing but empty lines leaves line empty and fails here.
    if (line.size() < kVersion.size() + 5 || line.compare(0, kVersion.size(), kVersion) != 0)
        return false;
    const std::string::size_type digit = kVersion.size();
    if (line[digit] < '0' || line[digit] > '9' || line.compare(digit + 1, 4, " 200") != 0)
        return false;
    // The code must end after its third digit: "HTTP/1.1 200" and "HTTP/1.1 200 OK" pass,
    // "HTTP/1.1 2000" does not.
    return line.size() == digit + 5 || line[digit + 5] == ' ';
}

// Turns each 3 bytes into 4 characters of 6 bits and pads the last group with '=': "Man" becomes
// "TWFu", "Ma" becomes "TWE=" and "M" becomes "TQ==". The output has no line breaks, so it fits
// into one HTTP header line.
std::string base64(const std::string& text) {
    static const char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((text.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 2 < text.size(); i += 3) {
        const unsigned v = static_cast<unsigned char>(text[i]) << 16 |
                           static_cast<unsigned char>(text[i + 1]) << 8 |
                           static_cast<unsigned char>(text[i + 2]);
        // Shifts bind tighter than &, so this is (v >> 18) & 63.
        out += kAlphabet[v >> 18 & 63];
        out += kAlphabet[v >> 12 & 63];
        out += kAlphabet[v >> 6 & 63];
        out += kAlphabet[v & 63];
    }
    // One or two bytes remain. For "M" v is 0x4D0000: the top six bits give 19 ('T'), the next six
    // give 16 ('Q'), and two '=' follow.
    if (i < text.size()) {
        const bool two = i + 1 < text.size();
        const unsigned v = static_cast<unsigned char>(text[i]) << 16 |
                           (two ? static_cast<unsigned char>(text[i + 1]) << 8 : 0u);
        out += kAlphabet[v >> 18 & 63];
        out += kAlphabet[v >> 12 & 63];
        out += two ? kAlphabet[v >> 6 & 63] : '=';
        out += '=';
    }
    return out;
}

// The target goes into the request line: control characters or spaces would change the request.
bool safeHttpTarget(const std::string& target) {
    // The loop variable is unsigned so that bytes from 0x80 up are not taken for negative values
    // and refused as control characters.
    for (unsigned char c : target)
        if (c <= 0x20 || c == 0x7f)
            return false;
    return true;
}

// High byte first, as both SOCKS versions expect: port 1080 (0x0438) becomes 4, 56.
void appendPort(Bytes& out, std::uint16_t port) {
    out.push_back(static_cast<std::uint8_t>(port >> 8));
    out.push_back(static_cast<std::uint8_t>(port & 0xff));
}

// Writes one length byte and then the text. The length byte holds at most 255, so longer text is
// cut and the count still matches what follows.
void appendCounted(Bytes& out, const std::string& text) {
    const std::size_t size = std::min<std::size_t>(text.size(), 255);
    out.push_back(static_cast<std::uint8_t>(size));
    out.insert(out.end(), text.begin(), text.begin() + size);
}

}  // namespace

const boost::system::error_category& proxyCategory() {
    static const ProxyCategory category;
    return category;
}

// Resolves to IPv4 addresses only and tries them in turn until one connects. On failure ec holds
// the resolver's or the connect error.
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
    // An unknown type returns without touching ec again, so an error left from an earlier call
    // must not remain in it.
    ec.clear();
    switch (settings.type) {
    case ProxySettings::DIRECT: {
        std::string host;
        std::uint16_t port = 0;
        utils::splitHostPort(target, host, port);
        return directConnect(host, port, ec, socket) ? PROXY_CONNECTED : PROXY_FAILED;
    }
    case ProxySettings::HTTP:
    case ProxySettings::SOCKS4:
    case ProxySettings::SOCKS5:
        break;
    default:
        return PROXY_UNKNOWN_TYPE;
    }
    // From here on the socket talks to the proxy. The handshake functions rely on this connection
    // and do not open one themselves.
    if (!directConnect(settings.host, settings.port, ec, socket))
        return PROXY_UNREACHABLE;
    if (settings.type == ProxySettings::HTTP)
        return httpProxyConnect(settings, ec, target, socket, timings);
    if (settings.type == ProxySettings::SOCKS4)
        return socks4Connect(settings, ec, target, socket, timings);
    return socks5Connect(settings, ec, target, socket, timings);
}

int httpProxyConnect(const ProxySettings& settings, boost::system::error_code& ec,
                     const std::string& target, tcp::socket& socket,
                     const ProxyTimings& timings) {
    ec.clear();
    // Checked before anything is written: a CR LF inside the target would end the request line and
    // let the rest pass as headers.
    if (!safeHttpTarget(target)) {
        ec = asio::error::invalid_argument;
        return PROXY_FAILED;
    }
    // Encoding also keeps control characters in the user name or password out of the request. With
    // both empty, ":" is encoded, which gives "Og==".
    const std::string credentials = base64(settings.user + ":" + settings.password);
    const std::string request = "CONNECT " + target + " HTTP/1.1\r\n" +
                                "Proxy-Authorization: Basic " + credentials + "\r\n" +
                                "Authorization: Basic " + credentials + "\r\n\r\n";
    if (!writeAll(socket, request.data(), request.size(), ec))
        return PROXY_FAILED;

    std::string header;
    switch (readHttpHeader(socket, header, Clock::now() + timings.firstAnswer, ec)) {
    case Io::TimedOut: return PROXY_TIMED_OUT;
    case Io::Failed: return PROXY_FAILED;
    case Io::Ok: break;
    }
    // Nothing but 200 counts as success, so another 2xx status is refused as well.
    if (!httpStatusOk(header)) {
        ec = proxyError(PROXY_ERR_HTTP_STATUS);
        return PROXY_FAILED;
    }
    return PROXY_CONNECTED;
}

int socks4Connect(const ProxySettings&, boost::system::error_code& ec, const std::string& target,
                  tcp::socket& socket, const ProxyTimings& timings) {
    ec.clear();
    std::string host;
    std::uint16_t port = 0;
    utils::splitHostPort(target, host, port);

    // SOCKS4 carries only an IPv4 address: names are resolved here, and one that does not
    // resolve is refused before anything is sent.
    tcp::resolver resolver(socket.get_executor());
    // The service is left empty because only the address is taken from the result; the port goes
    // into the request on its own.
    const tcp::resolver::results_type found = resolver.resolve(tcp::v4(), host, "", ec);
    if (!ec && found.empty())
        ec = asio::error::host_not_found;
    if (ec)
        return PROXY_UNREACHABLE;
    const asio::ip::address_v4::bytes_type address =
        found.begin()->endpoint().address().to_v4().to_bytes();

    // The braces make a list of two bytes, version 4 and command 1 (connect). For port 80 the
    // whole request is 4, 1, 0, 80, the four address bytes and a 0: nine bytes.
    Bytes request{4, 1};
    appendPort(request, port);
    request.insert(request.end(), address.begin(), address.end());
    request.push_back(0);  // empty user id
    if (!writeAll(socket, request.data(), request.size(), ec))
        return PROXY_UNREACHABLE;

    std::array<std::uint8_t, 8> reply{};
    const Clock::time_point deadline = Clock::now() + timings.firstAnswer;
    switch (readExact(socket, reply.data(), reply.size(), &deadline, ec)) {
    case Io::TimedOut: return PROXY_TIMED_OUT;
    case Io::Failed: return PROXY_UNREACHABLE;
    case Io::Ok: break;
    }
    // 90 means granted. The other six bytes carry nothing needed here, but they had to be read so
    // that they do not turn up as tunnel data. A refusal leaves ec clear.
    if (reply[0] != 0 || reply[1] != 90)
        return PROXY_FAILED;
    return PROXY_CONNECTED;
}

int socks5Connect(const ProxySettings& settings, boost::system::error_code& ec,
                  const std::string& target, tcp::socket& socket, const ProxyTimings& timings) {
    ec.clear();
    constexpr std::uint8_t kNoAuth = 0, kUserPassword = 2;

    // A single method is offered, so the proxy's answer can be checked against this one value.
    const std::uint8_t offered = settings.authenticate ? kUserPassword : kNoAuth;
    const std::uint8_t greeting[3] = {5, 1, offered};
    if (!writeAll(socket, greeting, sizeof greeting, ec))
        return PROXY_UNREACHABLE;
    std::uint8_t choice[2] = {};
    const Clock::time_point deadline = Clock::now() + timings.firstAnswer;
    switch (readExact(socket, choice, sizeof choice, &deadline, ec)) {
    case Io::TimedOut: return PROXY_TIMED_OUT;
    case Io::Failed: return PROXY_UNREACHABLE;
    case Io::Ok: break;
    }
    // The proxy must pick the one method offered; 0xFF (none acceptable) or any other is refused.
    if (choice[0] != 5 || choice[1] != offered)
        return PROXY_UNREACHABLE;

    if (choice[1] == kUserPassword) {
        // Braces again: one byte of value 1, the version of the login exchange, not a size. User
        // "ab" with password "xyz" gives 1, 2, 'a', 'b', 3, 'x', 'y', 'z'.
        Bytes auth{1};
        appendCounted(auth, settings.user);
        appendCounted(auth, settings.password);
        if (!writeAll(socket, auth.data(), auth.size(), ec))
            return PROXY_UNREACHABLE;
        std::uint8_t status[2] = {};
        if (readExact(socket, status, sizeof status, nullptr, ec) != Io::Ok)
            return PROXY_UNREACHABLE;
        if (status[0] != 1 || status[1] != 0) {
            ec = proxyError(PROXY_ERR_SOCKS5_AUTH);
            return PROXY_UNREACHABLE;
        }
    }

    std::string host;
    std::uint16_t port = 0;
    utils::splitHostPort(target, host, port);
    Bytes request{5, 1, 0};
    boost::system::error_code notAddress;
    // Parsing decides the address type. Its error goes into a separate variable because a host
    // name is no failure and must not show up in ec.
    const asio::ip::address_v4 address = asio::ip::make_address_v4(host, notAddress);
    if (!notAddress) {
        const asio::ip::address_v4::bytes_type bytes = address.to_bytes();
        request.push_back(1);
        request.insert(request.end(), bytes.begin(), bytes.end());
    } else {
        // Names go to the proxy to resolve (address type 3).
        if (host.size() > 255) {
            // Refused rather than cut by appendCounted, since a shortened name would mean a
            // different host.
            ec = asio::error::invalid_argument;
            return PROXY_FAILED;
        }
        request.push_back(3);
        appendCounted(request, host);
    }
    appendPort(request, port);
    if (!writeAll(socket, request.data(), request.size(), ec))
        return PROXY_FAILED;

    // Reply: version, status, reserved, address type, bound address, bound port.
    std::uint8_t head[4] = {};
    if (readExact(socket, head, sizeof head, nullptr, ec) != Io::Ok)
        return PROXY_FAILED;
    // The rest of a refusal is not read, so the socket cannot be used for another request
    // afterwards.
    if (head[0] != 5 || head[1] != 0) {
        ec = proxyError(PROXY_ERR_SOCKS5_CONNECT);
        return PROXY_FAILED;
    }
    // The length of the bound address depends on its type: 4 bytes for IPv4, 16 for IPv6, or a
    // length byte followed by a name. The 2 is the port.
    std::size_t rest = 0;
    switch (head[3]) {
    case 1: rest = 4 + 2; break;
    case 4: rest = 16 + 2; break;
    case 3: {
        std::uint8_t length = 0;
        if (readExact(socket, &length, 1, nullptr, ec) != Io::Ok)
            return PROXY_FAILED;
        rest = length + 2u;
        break;
    }
    // With an unknown type the end of the reply cannot be found, so the tunnel's first byte could
    // not be told apart from it.
    default:
        ec = proxyError(PROXY_ERR_SOCKS5_CONNECT);
        return PROXY_FAILED;
    }
    // 257 is the largest rest possible, a 255-byte name and the port. The content is read only to
    // clear it from the stream.
    std::array<std::uint8_t, 257> bound;
    if (readExact(socket, bound.data(), rest, nullptr, ec) != Io::Ok)
        return PROXY_FAILED;
    return PROXY_CONNECTED;
}

}  // namespace net
