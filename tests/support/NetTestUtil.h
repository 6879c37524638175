// Internal to tests/ and bench/: shared by the suites and the benchmarks.
// Loopback helpers of the network suites: an I/O service on its own threads, a raw peer socket
// that reads and writes hand-made bytes, and waiting with a generous limit.
#pragma once

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio.hpp>

#include "net/NetManager.h"
#include "net/Packet.h"

namespace nettest {

using boost::asio::ip::tcp;
using namespace std::chrono_literals;

// Runs an I/O service on a few threads for the life of the object.
class IoThreads {
public:
    explicit IoThreads(int threads = 2) : m_guard(boost::asio::make_work_guard(io)) {
        for (int i = 0; i < threads; ++i) m_threads.emplace_back([this] { io.run(); });
    }
    ~IoThreads() { join(); }
    // Stops the service and waits for its threads; the service itself stays until the end.
    void join() {
        m_guard.reset();
        io.stop();
        for (auto& t : m_threads)
            if (t.joinable()) t.join();
    }
    boost::asio::io_context io;
    int size() const { return static_cast<int>(m_threads.size()); }

private:
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> m_guard;
    std::vector<std::thread> m_threads;
};

// Polls until the predicate holds; false after the limit (far above any shortened timing).
inline bool waitUntil(const std::function<bool()>& pred, std::chrono::milliseconds limit = 10s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

// Runs fn on the strand and waits for it.
template <class F>
void onStrand(const net::Strand& strand, F fn) {
    std::promise<void> done;
    boost::asio::post(strand, [&] {
        fn();
        done.set_value();
    });
    done.get_future().wait();
}

// A blocking loopback socket of the test thread.
class RawPeer {
public:
    RawPeer() : m_socket(m_io) {}

    void connect(uint16_t port) {
        m_socket.connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port));
        setReadTimeout(10000);
    }
    void setReadTimeout(int ms) {
        timeval tv{ms / 1000, (ms % 1000) * 1000};
        ::setsockopt(m_socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
    void write(const std::string& bytes) { boost::asio::write(m_socket, boost::asio::buffer(bytes)); }
    // Exactly n bytes, or nullopt on time-out, error or end of stream.
    std::optional<std::string> read(size_t n) {
        std::string out(n, '\0');
        boost::system::error_code ec;
        boost::asio::read(m_socket, boost::asio::buffer(out), ec);
        if (ec) return std::nullopt;
        return out;
    }
    // True when the other side closed (end of stream) within the read time-out.
    bool seesClose() {
        char c;
        boost::system::error_code ec;
        for (;;) {
            m_socket.read_some(boost::asio::buffer(&c, 1), ec);
            if (ec == boost::asio::error::eof || ec == boost::asio::error::connection_reset) return true;
            if (ec) return false;
        }
    }
    tcp::socket& socket() { return m_socket; }

private:
    boost::asio::io_context m_io;
    tcp::socket m_socket;
};

// A listening socket on 127.0.0.1 with an ephemeral port.
class RawListener {
public:
    explicit RawListener(int backlog = boost::asio::socket_base::max_listen_connections) : m_acceptor(m_io) {
        const tcp::endpoint ep(boost::asio::ip::make_address("127.0.0.1"), 0);
        m_acceptor.open(ep.protocol());
        m_acceptor.bind(ep);
        m_acceptor.listen(backlog);
    }
    uint16_t port() const { return m_acceptor.local_endpoint().port(); }
    // The next connection, or null when none arrives within the limit.
    std::unique_ptr<RawPeer> accept(std::chrono::milliseconds limit = 10s) {
        pollfd pfd{m_acceptor.native_handle(), POLLIN, 0};
        if (::poll(&pfd, 1, static_cast<int>(limit.count())) != 1) return nullptr;
        auto peer = std::make_unique<RawPeer>();
        m_acceptor.accept(peer->socket());
        peer->setReadTimeout(10000);
        return peer;
    }

private:
    boost::asio::io_context m_io;
    tcp::acceptor m_acceptor;
};

// A port on 127.0.0.1 held bound but not listening, for a peer that is down: connections to it are
// refused. A port merely closed can meanwhile be taken by another process's listener or be a
// retrying client's own local port, and the client then finds a stranger, or itself.
class RefusedPort {
public:
    RefusedPort() : m_socket(m_io) {
        m_socket.open(tcp::v4());
        m_socket.bind(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
    }
    uint16_t port() const { return m_socket.local_endpoint().port(); }
    std::string address() const { return "127.0.0.1:" + std::to_string(port()); }

private:
    boost::asio::io_context m_io;
    tcp::socket m_socket;
};

// A TCP socket bound (not listening) to port on the address (host order), or -1 when the port is taken.
inline int boundSocket(uint16_t port, uint32_t address) {
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(address);
    addr.sin_port = htons(port);
    if (::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return s;
    ::close(s);
    return -1;
}

// A loopback port free now, for a listener that a program or fixture opens next. Taken below the
// kernel's ephemeral range (port 0 binds and every outgoing connection land there, so a port merely
// released there is soon some suite's local port) from a random start, so suites running side by
// side rarely try the same one; a port bound anywhere, even half-closed, is passed over.
inline uint16_t freePort() {
    static std::atomic<unsigned> next{std::random_device()()};
    for (int tries = 0; tries < 4000; ++tries) {
        const uint16_t port = static_cast<uint16_t>(20000 + next.fetch_add(1) % 12000);
        const int s = boundSocket(port, INADDR_ANY);
        if (s >= 0) {
            ::close(s);
            return port;
        }
    }
    RawListener probe;
    return probe.port();
}

// Connects conn's socket to a raw peer, registers it with owner and starts it.
inline std::unique_ptr<RawPeer> startOverLoopback(const std::shared_ptr<net::NetConnection>& conn,
                                                  const std::shared_ptr<net::NetManager>& owner) {
    RawListener listener;
    conn->socket().connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), listener.port()));
    auto peer = listener.accept();
    conn->readRemoteEndpoint();
    conn->prepareSocket();
    conn->setOwner(owner);
    owner->addConnection(conn);
    conn->onStarted();
    return peer;
}

inline std::string packet(const bson::BSONObj& body, int64_t seq, uint16_t type = net::PACKET_RPC) {
    std::vector<char> out;
    net::buildPacket(body, seq, type, out);
    return std::string(out.begin(), out.end());
}

// Hand-made packet; a non-zero length replaces the true one in the header.
inline std::string packetOfBytes(const std::string& body, int64_t seq, uint16_t type = net::PACKET_RPC,
                                 uint32_t length = 0) {
    net::PacketHeader h;
    h.length = length ? length : static_cast<uint32_t>(body.size() + net::PACKET_HEADER_SIZE);
    h.seq = seq;
    h.type = type;
    char header[net::PACKET_HEADER_SIZE];
    net::encodePacketHeader(h, header);
    return std::string(header, sizeof header) + body;
}

inline bson::BSONObj json(const char* text) { return bson::BSONObj::fromJson(text); }

inline std::string request(const char* func, const char* params, int64_t seq) {
    bson::BSONObjBuilder b;
    b.append("func", func);
    b.append("params", json(params));
    return packet(b.obj(), seq);
}

struct Received {
    net::PacketHeader header;
    std::string body;
    bson::BSONObj doc() const { return bson::BSONObj::fromBuffer(body.data(), body.size()); }
};

// The next packet the peer receives; a header of length 0 when nothing (whole) arrives.
inline Received readPacket(RawPeer& peer) {
    Received r;
    const auto header = peer.read(net::PACKET_HEADER_SIZE);
    if (!header) return r;
    net::decodePacketHeader(header->data(), r.header);
    const auto body = peer.read(r.header.length - net::PACKET_HEADER_SIZE);
    if (!body) r.header.length = 0; else r.body = *body;
    return r;
}

}  // namespace nettest
