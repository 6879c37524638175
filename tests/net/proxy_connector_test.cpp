/*
 * Plays the proxy's side of HTTP CONNECT, SOCKS4 and SOCKS5 conversations from short scripts and
 * checks what net::proxyConnect returns, which error code it sets and which bytes it sent. A fake
 * proxy serves one connection on its own thread while the test's thread runs the blocking connect.
 * exchange() ties the two together: start the fake, connect, read any target bytes, close the
 * client socket, join the thread, and then look at the recording. That order matters, because the
 * recording has no lock and the fake's thread ends only when its script or the connection does.
 */
#include "net/ProxyConnector.h"

#include <gtest/gtest.h>

#include <boost/asio.hpp>

#include <poll.h>

#include <algorithm>
#include <initializer_list>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace asio = boost::asio;
using boost::asio::ip::tcp;
using boost::system::error_code;

const asio::ip::address kLoopback = asio::ip::make_address("127.0.0.1");

// Takes ints so that values above 127, such as 0xFF, can be listed without a cast, and appends
// them one by one so that zero bytes are kept; a string literal converted to std::string would
// stop at the first zero.
std::string bytes(std::initializer_list<int> values) {
    std::string out;
    for (int v : values)
        out.push_back(static_cast<char>(v));
    return out;
}

// A port on 127.0.0.1 that was free a moment ago and has no listener now.
std::uint16_t closedPort(asio::io_context& io) {
    // Port 0 lets the kernel pick a free port. The acceptor closes on return, so a connect to the
    // port is refused, but nothing reserves it: use it soon.
    tcp::acceptor acceptor(io, tcp::endpoint(kLoopback, 0));
    return acceptor.local_endpoint().port();
}

// One step of a fake proxy's conversation.
struct Step {
    enum Kind { READ, READ_HEADER, SEND, PAUSE, CLOSE } kind;
    // Only READ looks at count and only SEND looks at data; the other kinds leave them at zero and
    // empty.
    std::size_t count = 0;
    std::string data;
};
// These helpers fill a Step by position, so kind, count and data must stay declared in that order.
Step readN(std::size_t n) { return {Step::READ, n, {}}; }
Step readHeader() { return {Step::READ_HEADER, 0, {}}; }
Step send(std::string data) { return {Step::SEND, 0, std::move(data)}; }
Step pause() { return {Step::PAUSE, 0, {}}; }
Step closeNow() { return {Step::CLOSE, 0, {}}; }

// Accepts one connection on an ephemeral loopback port, plays its steps, then (unless told to
// close) keeps the connection open (recording anything more it receives) until the client closes it.
class FakeProxy {
public:
    // The acceptor is already listening when the constructor returns, so a client may connect
    // before the thread reaches accept(). The steps move into the thread's lambda and need not
    // outlive the caller's vector.
    explicit FakeProxy(std::vector<Step> steps)
        : acceptor_(io_, tcp::endpoint(kLoopback, 0)), port_(acceptor_.local_endpoint().port()) {
        thread_ = std::thread([this, steps = std::move(steps)] { serve(steps); });
    }
    // A std::thread destroyed while joinable ends the program, hence the join. It blocks until
    // serve() returns, so a client must have connected and then closed, or the script must have
    // ended the connection.
    ~FakeProxy() { join(); }

    std::uint16_t port() const { return port_; }
    void join() {
        // Makes a second call harmless: exchange() joins first, and the destructor then calls this
        // again.
        if (thread_.joinable())
            thread_.join();
    }
    // Everything the client sent; read it after join().
    const std::string& received() const { return received_; }

private:
    // Runs on the fake's thread. The first failed read or write ends the script, and returning
    // destroys the local socket, which closes the connection.
    void serve(const std::vector<Step>& steps) {
        tcp::socket socket(io_);
        error_code ec;
        acceptor_.accept(socket, ec);
        if (ec)
            return;
        for (const Step& step : steps) {
            switch (step.kind) {
            case Step::READ: {
                std::string in(step.count, '\0');
                // When the client closes early, this returns the shorter count and sets ec. The
                // bytes that did arrive are recorded before the check after the switch ends the
                // script.
                const std::size_t n = asio::read(socket, asio::buffer(&in[0], in.size()), ec);
                received_.append(in, 0, n);
                break;
            }
            case Step::READ_HEADER: {
                asio::streambuf buffer;
                // The count runs up to and including the blank line. The buffer may hold more than
                // that, so only the first n bytes are recorded; on an error n is 0.
                const std::size_t n = asio::read_until(socket, buffer, "\r\n\r\n", ec);
                received_.append(asio::buffers_begin(buffer.data()),
                                 asio::buffers_begin(buffer.data()) + n);
                break;
            }
            case Step::SEND:
                asio::write(socket, asio::buffer(step.data), ec);
                break;
            case Step::PAUSE:
                // Lets the client see the bytes sent so far as a separate arrival.
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                break;
            case Step::CLOSE:
                // Closes the connection by leaving scope. Scripts read the whole request before
                // this step, since closing a TCP socket with unread input commonly causes a reset,
                // which the client would see instead of end of file.
                return;
            }
            if (ec)
                return;
        }
        // Keeps recording after the script, so surplus bytes from the client show up in received()
        // and break the exact comparisons. It also keeps the connection open, which lets a test
        // tell a time-out from a close.
        char chunk[512];
        for (;;) {
            const std::size_t n = socket.read_some(asio::buffer(chunk), ec);
            if (ec)
                return;
            received_.append(chunk, n);
        }
    }

    // Declaration order matters here: acceptor_ is built from io_, and port_ is read from
    // acceptor_.
    asio::io_context io_;
    tcp::acceptor acceptor_;
    std::uint16_t port_;
    std::string received_;
    std::thread thread_;
};

// Reads up to n bytes, giving up when nothing arrives for 2 s (so lost bytes fail, not hang).
std::string readWithin(tcp::socket& socket, std::size_t n) {
    std::string out;
    char chunk[256];
    while (out.size() < n) {
        // The 2 s limit applies to each wait, not to the whole read. A time-out and a poll error
        // both end the loop and return what has come so far.
        pollfd fd{socket.native_handle(), POLLIN, 0};
        if (::poll(&fd, 1, 2000) <= 0)
            break;
        error_code ec;
        // Never asks for more than is still missing: with n = 17 and 10 bytes already read, the
        // buffer is cut to 7.
        const std::size_t got =
            socket.read_some(asio::buffer(chunk, std::min(sizeof chunk, n - out.size())), ec);
        if (ec)
            break;
        out.append(chunk, got);
    }
    return out;
}

// What one exchange() produced. afterward stays empty unless the connect succeeded and the caller
// asked for bytes behind the reply.
struct Outcome {
    int result = -1;
    error_code ec;
    std::string sent;       // what the proxy received
    std::string afterward;  // what the client could still read after the handshake
};

// Runs one proxyConnect against a fake proxy playing steps; after success reads `expectAfter`
// more bytes from the socket (the target's first bytes, sent by the fake behind its reply).
Outcome exchange(net::ProxySettings settings, const std::string& target, std::vector<Step> steps,
                 std::size_t expectAfter = 0, net::ProxyTimings timings = net::ProxyTimings()) {
    FakeProxy proxy(std::move(steps));
    // settings is a copy, so pointing it at the fake leaves the caller's object unchanged; host
    // and port set by a test are overwritten.
    settings.host = "127.0.0.1";
    settings.port = proxy.port();
    asio::io_context io;
    tcp::socket socket(io);
    Outcome out;
    out.result = net::proxyConnect(settings, out.ec, target, socket, timings);
    if (out.result == net::PROXY_CONNECTED && expectAfter > 0)
        out.afterward = readWithin(socket, expectAfter);
    // Must come before join(): after its script the fake reads until the client closes, so joining
    // with the socket still open would wait forever.
    socket.close();
    proxy.join();
    // Read only after the join, which makes the fake thread's writes to the string visible here
    // without a lock.
    out.sent = proxy.received();
    return out;
}

net::ProxySettings ofType(int type) {
    net::ProxySettings settings;
    settings.type = type;
    return settings;
}

// Used where the fake goes silent while holding the connection open, so that such a test waits
// about 200 ms.
const net::ProxyTimings kShort{std::chrono::milliseconds(200)};
const error_code kNoError;
// Comparing error codes compares the category as well as the number, so an equal number from the
// system or asio categories does not match these.
const error_code kHttpStatus(net::PROXY_ERR_HTTP_STATUS, net::proxyCategory());
const error_code kSocks5Auth(net::PROXY_ERR_SOCKS5_AUTH, net::proxyCategory());
const error_code kSocks5Connect(net::PROXY_ERR_SOCKS5_CONNECT, net::proxyCategory());

// One thread is enough here: the kernel completes the connect from the listen backlog before
// accept() is called. Matching the peer's remote endpoint with the socket's local one proves that
// the accepted connection is this one.
TEST(ProxyDirect, ConnectsToTargetOrReportsFailure) {
    asio::io_context io;
    tcp::acceptor acceptor(io, tcp::endpoint(kLoopback, 0));
    const std::string target = "127.0.0.1:" + std::to_string(acceptor.local_endpoint().port());

    net::ProxySettings direct;
    error_code ec;
    tcp::socket socket(io);
    EXPECT_EQ(net::proxyConnect(direct, ec, target, socket), net::PROXY_CONNECTED);
    EXPECT_FALSE(ec);
    tcp::socket peer(io);
    acceptor.accept(peer);
    EXPECT_EQ(peer.remote_endpoint(), socket.local_endpoint());

    tcp::socket refused(io);
    EXPECT_EQ(net::proxyConnect(direct, ec, "127.0.0.1:" + std::to_string(closedPort(io)), refused),
              net::PROXY_FAILED);
    EXPECT_EQ(ec, asio::error::connection_refused);
}

TEST(ProxyDirect, UnknownTypeLeavesSocketAlone) {
    asio::io_context io;
    for (int type : {5, -1}) {
        error_code ec;
        tcp::socket socket(io);
        EXPECT_EQ(net::proxyConnect(ofType(type), ec, "127.0.0.1:1", socket),
                  net::PROXY_UNKNOWN_TYPE);
        // A socket that was never opened shows that the type is rejected before any attempt to
        // dial the target.
        EXPECT_FALSE(socket.is_open());
    }
}

// With no listener at the proxy's port, the three proxy types must report PROXY_UNREACHABLE,
// whereas the direct connect above reports a refused target as PROXY_FAILED. The error code is
// connection_refused in both.
TEST(ProxyConnect, UnreachableProxyGivesOne) {
    asio::io_context io;
    for (int type : {net::ProxySettings::HTTP, net::ProxySettings::SOCKS4,
                     net::ProxySettings::SOCKS5}) {
        net::ProxySettings settings = ofType(type);
        settings.host = "127.0.0.1";
        settings.port = closedPort(io);
        error_code ec;
        tcp::socket socket(io);
        EXPECT_EQ(net::proxyConnect(settings, ec, "10.0.0.1:80", socket), net::PROXY_UNREACHABLE)
            << type;
        EXPECT_EQ(ec, asio::error::connection_refused) << type;
    }
}

// ---- HTTP CONNECT ----

const std::string kEstablished = "HTTP/1.0 200 Connection established\r\n\r\n";

TEST(ProxyHttp, RequestCarriesPaddedBasicCredentials) {
    struct Case {
        std::string user, password, encoded;
    };
    // The encoded text is user, colon, password. The lengths cover each padding case: 1 byte (only
    // the colon) gives two pad characters, 3 bytes give none, 4 give two and 5 give one. Empty
    // credentials are still sent.
    const Case cases[] = {
        {"", "", "Og=="},
        {"a", "b", "YTpi"},
        {"ab", "c", "YWI6Yw=="},
        {"ab", "cd", "YWI6Y2Q="},
        {"Aladdin", "open sesame", "QWxhZGRpbjpvcGVuIHNlc2FtZQ=="},
    };
    for (const Case& c : cases) {
        net::ProxySettings settings = ofType(net::ProxySettings::HTTP);
        settings.user = c.user;
        settings.password = c.password;
        const Outcome out =
            exchange(settings, "example.test:443", {readHeader(), send(kEstablished)});
        EXPECT_EQ(out.result, net::PROXY_CONNECTED) << c.encoded;
        // Compares the whole request, so the order of the two header lines, their equal
        // credentials and the single closing blank line are all fixed.
        EXPECT_EQ(out.sent, "CONNECT example.test:443 HTTP/1.1\r\n"
                            "Proxy-Authorization: Basic " + c.encoded + "\r\n"
                            "Authorization: Basic " + c.encoded + "\r\n\r\n");
    }
}

TEST(ProxyHttp, StatusLineDecides) {
    struct Case {
        std::string reply;
        int result;
        error_code ec;
    };
    // A 200 without a reason phrase is accepted. The status must be exactly three digits, so 2000
    // does not pass by its prefix; the version must be 1.x as in the accepted replies, and the
    // match must start at the first byte, which the Server line checks.
    const Case cases[] = {
        {kEstablished, net::PROXY_CONNECTED, kNoError},
        {"HTTP/1.1 200 Connection established\r\nProxy-agent: fake\r\n\r\n",
         net::PROXY_CONNECTED, kNoError},
        {"HTTP/1.1 200\r\n\r\n", net::PROXY_CONNECTED, kNoError},
        {"HTTP/1.1 407 Proxy Authentication Required\r\n\r\n", net::PROXY_FAILED, kHttpStatus},
        {"HTTP/1.1 2000 Odd\r\n\r\n", net::PROXY_FAILED, kHttpStatus},
        {"HTTP/2.0 200 OK\r\n\r\n", net::PROXY_FAILED, kHttpStatus},
        {"Server: HTTP/1.0 200\r\n\r\n", net::PROXY_FAILED, kHttpStatus},
    };
    for (const Case& c : cases) {
        const Outcome out = exchange(ofType(net::ProxySettings::HTTP), "10.0.0.1:80",
                                     {readHeader(), send(c.reply)});
        EXPECT_EQ(out.result, c.result) << c.reply;
        EXPECT_EQ(out.ec, c.ec) << c.reply;
    }
}

// The terminator starts with the last byte of the first arrival and ends in the second, so a
// search confined to newly arrived bytes would miss it.
TEST(ProxyHttp, ReplyInPiecesAndTargetBytesAfterItAreKept) {
    // The blank line is split across two arrivals, and the target's first bytes share the
    // second one.
    const Outcome out = exchange(ofType(net::ProxySettings::HTTP), "10.0.0.1:80",
                                 {readHeader(), send("HTTP/1.1 200 OK\r"), pause(),
                                  send("\n\r\nhello from target")},
                                 std::string("hello from target").size());
    EXPECT_EQ(out.result, net::PROXY_CONNECTED);
    // readWithin() reads the socket itself, so target bytes that the connector had taken along
    // with the header would be missing here.
    EXPECT_EQ(out.afterward, "hello from target");
}

TEST(ProxyHttp, SilentOrIncompleteAnswerTimesOut) {
    // One case sends nothing, the other a good status line without the blank line that ends the
    // header. The fake stays connected, so the result must be a time-out rather than end of file.
    for (const std::string& partial : {std::string(), std::string("HTTP/1.1 200 OK\r\n")}) {
        std::vector<Step> steps{readHeader()};
        if (!partial.empty())
            steps.push_back(send(partial));
        const Outcome out =
            exchange(ofType(net::ProxySettings::HTTP), "10.0.0.1:80", steps, 0, kShort);
        EXPECT_EQ(out.result, net::PROXY_TIMED_OUT) << partial;
        EXPECT_EQ(out.ec, asio::error::timed_out);
    }
}

// A close in the middle of the status line counts as PROXY_FAILED for HTTP. SOCKS4 reports a close
// in its reply as PROXY_UNREACHABLE, so the two paths cannot share one mapping.
TEST(ProxyHttp, ProxyClosingWithoutAnswerFails) {
    const Outcome out = exchange(ofType(net::ProxySettings::HTTP), "10.0.0.1:80",
                                 {readHeader(), send("HTTP/1.0 "), closeNow()});
    EXPECT_EQ(out.result, net::PROXY_FAILED);
    EXPECT_EQ(out.ec, asio::error::eof);
}

// The line breaks in the target would add a header line to the request. The fake waits in accept()
// without a limit, so this test ends only if the connector reaches the proxy before it refuses the
// target.
TEST(ProxyHttp, TargetThatWouldAlterTheRequestIsRefused) {
    const Outcome out =
        exchange(ofType(net::ProxySettings::HTTP), "a:1\r\nX-Injected: 1", {readHeader()});
    EXPECT_EQ(out.result, net::PROXY_FAILED);
    EXPECT_EQ(out.ec, asio::error::invalid_argument);
    EXPECT_EQ(out.sent, "");
}

// ---- SOCKS4 ----

const std::string kGranted = bytes({0, 90, 0, 0, 0, 0, 0, 0});

TEST(ProxySocks4, RequestsResolvedAddressAndKeepsTargetBytes) {
    struct Case {
        std::string target, request;
    };
    // The request is version 4, command 1, the port high byte first, the IPv4 address and a zero
    // that ends an empty user id: 9 bytes. Port 8080 is 0x1f, 0x90, since 31 * 256 + 144 = 8080.
    // The name is resolved by the client, as SOCKS4 carries an address.
    const Case cases[] = {
        {"10.1.2.3:8080", bytes({4, 1, 0x1f, 0x90, 10, 1, 2, 3, 0})},
        {"localhost:80", bytes({4, 1, 0, 80, 127, 0, 0, 1, 0})},
    };
    for (const Case& c : cases) {
        // The grant arrives in two pieces, followed by the target's first bytes.
        const Outcome out = exchange(ofType(net::ProxySettings::SOCKS4), c.target,
                                     {readN(9), send(kGranted.substr(0, 1)), pause(),
                                      send(kGranted.substr(1) + "target")},
                                     6);
        EXPECT_EQ(out.result, net::PROXY_CONNECTED) << c.target;
        EXPECT_EQ(out.sent, c.request) << c.target;
        // The grant is 8 bytes, sent as 1 and then 7 with the target's bytes attached. Reading
        // even one byte too many would lose the leading "t".
        EXPECT_EQ(out.afterward, "target");
    }
}

TEST(ProxySocks4, RefusalsAndFailures) {
    struct Case {
        std::string name;
        std::string target;
        std::vector<Step> steps;
        int result;
        bool withError;
    };
    // A complete reply that refuses, or that starts with the wrong byte, gives PROXY_FAILED with
    // no error code. A connection lost inside the reply and a name that cannot be resolved give
    // PROXY_UNREACHABLE with one.
    const Case cases[] = {
        {"rejected", "10.0.0.1:80", {readN(9), send(bytes({0, 91, 0, 0, 0, 0, 0, 0}))},
         net::PROXY_FAILED, false},
        {"bad version", "10.0.0.1:80", {readN(9), send(bytes({4, 90, 0, 0, 0, 0, 0, 0}))},
         net::PROXY_FAILED, false},
        {"closed mid-reply", "10.0.0.1:80", {readN(9), send(bytes({0, 90})), closeNow()},
         net::PROXY_UNREACHABLE, true},
        {"unresolvable", "no-such-host.invalid:80", {}, net::PROXY_UNREACHABLE, true},
    };
    for (const Case& c : cases) {
        const Outcome out = exchange(ofType(net::ProxySettings::SOCKS4), c.target, c.steps);
        EXPECT_EQ(out.result, c.result) << c.name;
        EXPECT_EQ(bool(out.ec), c.withError) << c.name << ": " << out.ec.message();
        // Only the unresolvable case has no steps. The fake still records whatever arrives, so an
        // empty recording proves that no request was sent; it must have been connected to, though,
        // or its accept() would not return.
        if (c.steps.empty()) {
            EXPECT_EQ(out.sent, "") << c.name;
        }
    }
}

TEST(ProxySocks4, SilentOrShortAnswerTimesOut) {
    // Three of the eight reply bytes on an open connection must time out; the closed mid-reply
    // case above ends differently only because the fake hangs up.
    for (const std::string& partial : {std::string(), bytes({0, 90, 0})}) {
        std::vector<Step> steps{readN(9)};
        if (!partial.empty())
            steps.push_back(send(partial));
        const Outcome out =
            exchange(ofType(net::ProxySettings::SOCKS4), "10.0.0.1:80", steps, 0, kShort);
        EXPECT_EQ(out.result, net::PROXY_TIMED_OUT);
    }
}

// ---- SOCKS5 ----

const std::string kSocks5Ok = bytes({5, 0, 0, 1, 0, 0, 0, 0, 0, 0});

TEST(ProxySocks5, ConnectsWithoutAuthentication) {
    struct Case {
        std::string target, request, reply;
    };
    const std::string name = "example.test";
    // The name's length byte is 12 for "example.test", and port 443 is 1, 187 (256 + 187). The
    // replies differ in length by address type: 10 bytes for IPv4, 11 for the four-letter name and
    // 22 for IPv6.
    const Case cases[] = {
        {"10.1.2.3:8080", bytes({5, 1, 0, 1, 10, 1, 2, 3, 0x1f, 0x90}), kSocks5Ok},
        // Names go to the proxy as address type 3; bound addresses of each type are consumed.
        {name + ":443", bytes({5, 1, 0, 3, 12}) + name + bytes({1, 187}),
         bytes({5, 0, 0, 3, 4}) + "host" + bytes({0, 80})},
        {"10.0.0.1:80", bytes({5, 1, 0, 1, 10, 0, 0, 1, 0, 80}),
         bytes({5, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 80})},
    };
    for (const Case& c : cases) {
        const Outcome out = exchange(ofType(net::ProxySettings::SOCKS5), c.target,
                                     {readN(3), send(bytes({5, 0})), readN(c.request.size()),
                                      send(c.reply + "target")},
                                     6);
        EXPECT_EQ(out.result, net::PROXY_CONNECTED) << c.target;
        EXPECT_FALSE(out.ec);
        EXPECT_EQ(out.sent, bytes({5, 1, 0}) + c.request) << c.target;
        // Holds only if the connector works out the reply's length from its address type; stopping
        // short or reading on would shift these six bytes.
        EXPECT_EQ(out.afterward, "target") << c.target;
    }
}

TEST(ProxySocks5, AuthenticatesWithUserAndPassword) {
    struct Case {
        std::string user, sentUser;
    };
    // The length goes out in a single byte, so at most 255 characters fit, and a user name of 300
    // is cut to its first 255.
    const Case cases[] = {
        {"alice", "alice"},
        {std::string(300, 'u'), std::string(255, 'u')},
    };
    for (const Case& c : cases) {
        net::ProxySettings settings = ofType(net::ProxySettings::SOCKS5);
        settings.authenticate = true;
        settings.user = c.user;
        settings.password = "secret";
        // Version 1, then user and password, each behind its length byte. For "alice" that makes 1
        // + 1 + 5 + 1 + 6 = 14 bytes.
        const std::string auth = bytes({1, static_cast<int>(c.sentUser.size())}) + c.sentUser +
                                 bytes({6}) + "secret";
        const std::string request = bytes({5, 1, 0, 1, 10, 0, 0, 1, 0, 80});
        const Outcome out = exchange(settings, "10.0.0.1:80",
                                     {readN(3), send(bytes({5, 2})), readN(auth.size()),
                                      send(bytes({1, 0})), readN(request.size()),
                                      send(kSocks5Ok)});
        EXPECT_EQ(out.result, net::PROXY_CONNECTED) << c.user.size();
        // With authenticate set, the greeting offers method 2 alone; without it, method 0 alone.
        EXPECT_EQ(out.sent, bytes({5, 1, 2}) + auth + request) << c.user.size();
    }
}

TEST(ProxySocks5, RefusedMethodOrCredentialsStopBeforeTheRequest) {
    struct Case {
        std::string name;
        bool authenticate;
        std::vector<Step> steps;
        std::size_t sentSize;  // the proxy receives nothing beyond this
        error_code ec;
    };
    // The greeting is 3 bytes, and the credentials for bob and hunter2 are 1 + 1 + 3 + 1 + 7 = 13.
    // A method other than the one offered is refused in either direction, and only rejected
    // credentials set an error code.
    const Case cases[] = {
        {"no acceptable method", false, {readN(3), send(bytes({5, 0xFF}))}, 3, kNoError},
        {"method not offered", false, {readN(3), send(bytes({5, 2}))}, 3, kNoError},
        {"no auth chosen though offered", true, {readN(3), send(bytes({5, 0}))}, 3, kNoError},
        {"wrong version", false, {readN(3), send(bytes({4, 0}))}, 3, kNoError},
        {"credentials refused", true,
         {readN(3), send(bytes({5, 2})), readN(13), send(bytes({1, 1}))}, 3 + 13, kSocks5Auth},
    };
    for (const Case& c : cases) {
        net::ProxySettings settings = ofType(net::ProxySettings::SOCKS5);
        settings.authenticate = c.authenticate;
        settings.user = "bob";
        settings.password = "hunter2";
        // The fake hangs up after its answer: a client that went on would see the close.
        std::vector<Step> steps = c.steps;
        steps.push_back(closeNow());
        const Outcome out = exchange(settings, "10.0.0.1:80", steps);
        EXPECT_EQ(out.result, net::PROXY_UNREACHABLE) << c.name;
        EXPECT_EQ(out.ec, c.ec) << c.name;
        EXPECT_EQ(out.sent.size(), c.sentSize) << c.name;
    }
}

TEST(ProxySocks5, FailedConnectExchangeGivesTwo) {
    struct Case {
        std::string reply;
        error_code ec;
    };
    // These failures come after the CONNECT request was sent and give PROXY_FAILED, while a
    // refusal in the earlier steps gives PROXY_UNREACHABLE. The last reply stops after 6 of its 10
    // bytes, so the close surfaces as end of file.
    const Case cases[] = {
        {bytes({5, 5, 0, 1, 0, 0, 0, 0, 0, 0}), kSocks5Connect},  // refused
        {bytes({5, 0, 0, 9, 0, 0, 0, 0, 0, 0}), kSocks5Connect},  // unknown address type
        {bytes({5, 0, 0, 1, 0, 0}), asio::error::eof},             // cut short
    };
    for (const Case& c : cases) {
        const Outcome out =
            exchange(ofType(net::ProxySettings::SOCKS5), "10.0.0.1:80",
                     {readN(3), send(bytes({5, 0})), readN(10), send(c.reply), closeNow()});
        EXPECT_EQ(out.result, net::PROXY_FAILED);
        EXPECT_EQ(out.ec, c.ec);
    }
}

TEST(ProxySocks5, SilentProxyTimesOut) {
    const Outcome out =
        exchange(ofType(net::ProxySettings::SOCKS5), "10.0.0.1:80", {readN(3)}, 0, kShort);
    EXPECT_EQ(out.result, net::PROXY_TIMED_OUT);
    // The greeting alone was sent: the connector waits for the chosen method before it sends the
    // request.
    EXPECT_EQ(out.sent, bytes({5, 1, 0}));
}

}  // namespace
