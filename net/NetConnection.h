// Public header of krframework.
// One TCP connection of the framework, on either side: owns the socket, pumps received bytes to
// its owner, queues and coalesces outgoing bytes, sends heart-beats when idle and closes itself
// when nothing has been received for too long.
#pragma once

#include <atomic>
#include <cassert>
#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/system/error_code.hpp>

#include "net/NetParams.h"
#include "net/Packet.h"
#include "utils/LogCenter.h"

namespace net {

class NetManager;

using Strand = boost::asio::strand<boost::asio::io_context::executor_type>;
using ErrorCode = boost::system::error_code;

// The failures a connection reports. The system's own error numbers map to Asio errors:
// 10060 -> timed_out (receive watchdog), 10050 -> network_down (a send or read could not be
// started), 995 -> operation_aborted (send queue overflow). Only their texts leave the process.
ErrorCode errorTimedOut();
ErrorCode errorNetworkDown();
ErrorCode errorAborted();
// A header announced an impossible length: the stream is out of step and cannot be resumed.
ErrorCode errorProtocol();

// Logs a dropped received packet at level 4 (the text is built only when that level is on).
void logDroppedPacket(const PacketHeader& header, const std::string& peer, const char* reason);

class NetConnection : public std::enable_shared_from_this<NetConnection> {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr size_t READ_BUFFER_SIZE = 0x10000;
    // Largest number of bytes the send queue holds.
    static constexpr int64_t MAX_PENDING = 0x4000000;

    // With its own strand on the I/O service.
    explicit NetConnection(boost::asio::io_context& io, const NetTimings& timings = NetTimings());
    // Sharing the given strand.
    NetConnection(boost::asio::io_context& io, const Strand& strand, const NetTimings& timings = NetTimings());
    virtual ~NetConnection();
    NetConnection(const NetConnection&) = delete;
    NetConnection& operator=(const NetConnection&) = delete;

    // Buffered: queue the bytes (appendOutput; off the strand with nothing queued or in flight,
    // what the socket takes is written at once and only the rest queued); unbuffered: write them
    // at once (sendNow). False when the connection is closed, the queue overflowed or the write
    // failed. Callable from any thread.
    virtual bool send(const char* data, int count, bool buffered);
    // Events; in this class they go to the owner, when it still exists.
    virtual void onConnected();
    virtual void onError(const ErrorCode& ec);
    virtual void onRead(const char* data, size_t count);
    virtual void onWrite(size_t count);

    // Set once by the owner, before the connection starts.
    void setOwner(const std::weak_ptr<NetManager>& owner) { m_owner = owner; }
    std::shared_ptr<NetManager> owner() const { return m_owner.lock(); }

    // Called by the owner once the socket is connected and the connection is in its set: marks
    // the connection connected, calls onConnected and starts reading.
    void onStarted();
    // Takes the peer's address and port from the socket (failures leave them unset).
    void readRemoteEndpoint();
    // True for a socket whose two ends are the same address and port (a TCP self-connect).
    bool isConnectedToItself() const;
    // Switches the connected socket to non-blocking. The owner calls it before the connection is
    // shared (before it enters the set), so that reads and writes later started from different
    // threads only read the socket's state.
    void prepareSocket();

    bool appendOutput(const char* data, int count);
    bool sendNow(const char* data, int count);

    // Lets the calling thread, whose loop runs `io`, gather its sends (see SendGather).
    static void gatherSendsOnThisThread(boost::asio::io_context& io);
    // Writes what the calling thread gathered, now.
    static void flushGatheredSends();
    // Held bytes of one connection past which they are written at once.
    static constexpr int GATHER_LIMIT = 0x10000;

    // Closing locally reports no error. close() may be called from any thread (the socket work
    // runs on the strand); postClose() always goes through the strand.
    void close();
    void postClose();

    // Both timers tick on the strand, the first tick right away.
    void startHeartbeat();
    void startWatchdog();

    // Feeds received bytes to the packet reader and hands every complete packet to onPacket
    // (header, body, body length), in order. A packet whose handling throws is dropped and logged;
    // the next one is still handled. A stream out of step fails the connection.
    template <class F>
    void readPackets(const char* data, size_t count, F&& onPacket);

    bool isConnected() const { return m_connected.load(std::memory_order_acquire); }
    std::string getAddress() const;
    const std::string& remoteAddress() const { return m_strRemoteAddress; }
    uint16_t remotePort() const { return m_nRemotePort; }

    boost::asio::ip::tcp::socket& socket() { return m_socket; }
    const Strand& strand() const { return m_strand; }
    PacketReader& packetReader() { return m_reader; }
    const NetTimings& timings() const { return m_timings; }

    Clock::time_point lastSend() const { return Clock::time_point(Clock::duration(m_lastSend.load())); }
    Clock::time_point lastReceive() const { return Clock::time_point(Clock::duration(m_lastReceive.load())); }

    // Send-side state, for tests and diagnostics.
    int pendingCapacity() const;
    int pendingCount() const;

protected:
    // Logs the exception being handled that a read's bytes raised; the connection goes on.
    void reportReadError() const;
    // First failure wins: closes, reports onError, and leaves the owner's set. Runs on the strand.
    void onFailure(const ErrorCode& ec);
    void postFailure(const ErrorCode& ec);

private:
    // Debug builds stop when a function that only the strand may run runs elsewhere.
    void assertOnStrand() const { assert(m_strand.running_in_this_thread()); }
    void startRead();
    std::optional<size_t> writeDirect(const char* data, int count);
    bool queueOutput(const char* data, int count);
    // Under the send mutex: appends to the pending bytes without starting the write pump.
    bool appendPending(const char* data, int count);
    // Writes the bytes a gathering thread held (see gatherSendsOnThisThread).
    void releaseHeld();
    // onWrite, its exceptions logged.
    void notifyWrite(size_t count);
    void handleRead(const ErrorCode& ec, size_t count);
    // Starts the next write of the queued bytes, or marks the connection idle.
    void startWrite();
    void flushOutput();
    void handleWrite(const ErrorCode& ec, size_t count);
    void doClose();
    void onHeartbeatTimer(const ErrorCode& ec);
    void onWatchdogTimer(const ErrorCode& ec);
    static int64_t nowTicks() { return Clock::now().time_since_epoch().count(); }

    // Fixed at construction.
    boost::asio::io_context& m_io;
    Strand m_strand;
    NetTimings m_timings;
    // Strand: reads, write starts and the close (the unbuffered send, and a buffered one from
    // another thread while nothing is queued, write under the send mutex).
    boost::asio::ip::tcp::socket m_socket;
    // Set before the connection starts, read-only afterwards.
    std::weak_ptr<NetManager> m_owner;
    std::string m_strRemoteAddress;
    uint16_t m_nRemotePort = 0;
    // Atomic.
    std::atomic<bool> m_connected{false};
    std::atomic<bool> m_closed{false};  // closed locally; a later onStarted does nothing
    // Strand.
    PacketReader m_reader;
    std::unique_ptr<char[]> m_readBuffer;

    // Send mutex: the queue and the write in flight (its bytes stay put until handleWrite).
    mutable std::recursive_mutex m_sendMutex;
    std::unique_ptr<char[]> m_pending;
    int m_pendingCapacity = 0;
    int m_pendingCount = 0;
    std::unique_ptr<char[]> m_inflight;
    int m_inflightCapacity = 0;
    bool m_writing = false;  // a write start is posted or a write is in flight
    bool m_held = false;     // the pending bytes wait for a gathering thread's flush, no write started
    int m_averageWrite = 0;

    // Atomic.
    std::atomic<Clock::rep> m_lastSend;
    std::atomic<Clock::rep> m_lastReceive;
    // Strand.
    boost::asio::steady_timer m_heartbeatTimer;
    boost::asio::steady_timer m_watchdogTimer;
};

// While one lives on a thread that gathers its sends, that thread's buffered sends to an idle
// connection wait in the connection's queue and go out in one write per connection when its loop
// reaches the flush posted behind the work queued at the first of them (at once past
// GATHER_LIMIT bytes): the same bytes in the same order, fewer system calls. Only for sends that
// nothing on the thread waits for: the held bytes leave when the loop gets to the flush.
class SendGather {
public:
    SendGather();
    ~SendGather();
    SendGather(const SendGather&) = delete;
    SendGather& operator=(const SendGather&) = delete;
};

// Builds the packet and hands it to the connection's buffered send; false for a null connection
// or when the send refuses it.
bool sendPacket(const bson::BSONObj& body, int64_t seq, const std::shared_ptr<NetConnection>& conn,
                uint16_t type);

template <class F>
void NetConnection::readPackets(const char* data, size_t count, F&& onPacket) {
    m_reader.feed(data, count);
    PacketHeader header;
    const char* body = nullptr;
    size_t length = 0;
    while (isConnected() && m_reader.nextPacket(header, body, length)) {
        try {
            onPacket(header, body, length);
        } catch (...) {
            logDroppedPacket(header, getAddress(), utils::exceptionText());
        }
    }
    if (m_reader.outOfStep()) onFailure(errorProtocol());
}

}  // namespace net
