// Internal to bench/: shared by the benchmarks.
// The raw Boost.Asio end of the benchmarks' references and clients: a socket that reads whole
// packets of the framework's framing (12-byte header, length first) and writes coalesced output,
// and the accept loop of a raw server. Each user cuts and reads its packets itself (onFrame,
// called without a virtual call), so a reference keeps the exact work per packet it measures.
#pragma once

#include <cstddef>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include <boost/asio.hpp>

namespace benchkit {

using boost::asio::ip::tcp;

// Derived (CRTP) provides:
//   size_t onFrame(const char* packet, size_t available): reads the packet at `packet` of which
//     `available` bytes (at least a header) are in; returns its length, or 0 while it is not whole;
//   void onClosed(): the read side ended (an error or the peer's close).
template <class Derived>
class FramedSocket : public std::enable_shared_from_this<FramedSocket<Derived>> {
public:
    static constexpr size_t HEADER = 12;

    explicit FramedSocket(boost::asio::io_context& io) : m_socket(io), m_in(0x10000) {}
    virtual ~FramedSocket() = default;
    tcp::socket& socket() { return m_socket; }

    void connect(uint16_t port) {
        m_socket.connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port));
        m_socket.set_option(tcp::no_delay(true));
    }
    void startReading() { read(); }
    void sendBytes(const char* data, size_t n) {
        queue([&](std::vector<char>& out) { out.insert(out.end(), data, data + n); });
    }
    // Appends to the output under its lock (append(std::vector<char>&) writes the bytes) and
    // starts a write unless one is under way.
    template <class Append>
    void queue(Append&& append) {
        std::lock_guard<std::mutex> lock(m_outMutex);
        append(m_pending);
        if (!m_writing) flush();
    }
    void close() {
        boost::asio::post(m_socket.get_executor(), [self = this->shared_from_this()] {
            boost::system::error_code ignored;
            self->m_socket.close(ignored);
        });
    }

private:
    Derived& derived() { return static_cast<Derived&>(*this); }
    void read() {
        if (m_in.size() - m_end < 0x4000) m_in.resize(m_in.size() * 2);
        m_socket.async_read_some(boost::asio::buffer(m_in.data() + m_end, m_in.size() - m_end),
                                 [self = this->shared_from_this()](const boost::system::error_code& ec, size_t n) {
                                     if (ec) return self->derived().onClosed();
                                     self->m_end += n;
                                     self->parse();
                                     self->read();
                                 });
    }
    void parse() {
        size_t at = 0;
        while (m_end - at >= HEADER) {
            const size_t length = derived().onFrame(m_in.data() + at, m_end - at);
            if (length == 0) break;
            at += length;
        }
        std::memmove(m_in.data(), m_in.data() + at, m_end - at);
        m_end -= at;
    }
    // Under m_outMutex.
    void flush() {
        if (m_pending.empty()) {
            m_writing = false;
            return;
        }
        m_writing = true;
        m_inflight.swap(m_pending);
        m_pending.clear();
        boost::asio::async_write(m_socket, boost::asio::buffer(m_inflight),
                                 [self = this->shared_from_this()](const boost::system::error_code& ec, size_t) {
                                     std::lock_guard<std::mutex> lock(self->m_outMutex);
                                     if (ec) {
                                         self->m_writing = false;
                                         return;
                                     }
                                     self->flush();
                                 });
    }

    tcp::socket m_socket;
    std::vector<char> m_in;
    size_t m_end = 0;
    std::mutex m_outMutex;  // guards m_pending, m_inflight and m_writing
    std::vector<char> m_pending, m_inflight;
    bool m_writing = false;
};

// Accepts connection after connection on the acceptor: each made by make() (a shared pointer to a
// FramedSocket), set to no delay and reading. Ends at the acceptor's first error (its close).
template <class Make>
void acceptEach(tcp::acceptor& acceptor, Make make) {
    auto conn = make();
    acceptor.async_accept(conn->socket(), [&acceptor, make, conn](const boost::system::error_code& ec) {
        if (ec) return;
        conn->socket().set_option(tcp::no_delay(true));
        conn->startReading();
        acceptEach(acceptor, make);
    });
}

}  // namespace benchkit
