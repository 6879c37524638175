/*
 * Runs one TCP connection: a read loop on the strand passes bytes to the owner, while sends from
 * any thread meet at a queue guarded by the send mutex. A buffered send is held for a gathering
 * thread's flush, written straight to an idle socket, or appended to m_pending, which the strand
 * swaps with m_inflight and writes as one block. Failures end in onFailure, which acts once,
 * closes the socket, tells the owner and leaves its set. onStarted must come first: until it marks
 * the connection connected, sends are refused and timer ticks do nothing.
 */
#include "net/NetConnection.h"

#include <cerrno>
#include <cstring>
#include <vector>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>

#include "net/NetManager.h"
#include "net/Packet.h"
#include "utils/LogCenter.h"

namespace net {

namespace {

constexpr int SEND_BLOCK = 0x10000;          // the pending buffer grows in powers of two of this
constexpr int SHRINK_FLOOR = 0x20000;        // the pending buffer is never halved below this
// Puts both time stamps in the far future until onStarted sets them, so "now minus stamp" is
// negative and passes neither the idle test nor the timeout test.
constexpr auto NOT_STARTED = NetConnection::Clock::duration::max().count();
// Scratch buffer of sendPacket: the packet is copied into the connection's queue right away, so
// one buffer per thread serves every send. A huge packet's buffer is not kept.
constexpr size_t SCRATCH_KEEP = 1 << 20;

// The calling thread's gathering of sends (NetConnection::gatherSendsOnThisThread, SendGather).
struct Gather {
    boost::asio::io_context* io = nullptr;  // the thread's loop; null: the thread never gathers
    int scopes = 0;                          // SendGather objects alive on the thread
    bool flushPosted = false;
    // Shared pointers, so a connection with held bytes lives until the flush has dealt with it.
    std::vector<std::shared_ptr<NetConnection>> held;
};
thread_local Gather t_gather;

}  // namespace

SendGather::SendGather() { ++t_gather.scopes; }
// Ending the scope writes nothing; the flush already posted still sends what was held.
SendGather::~SendGather() { --t_gather.scopes; }

// The flush uses the t_gather of whichever thread runs it, so `io` must be run by the calling
// thread alone, or held bytes would wait in a list that the flush never looks at.
void NetConnection::gatherSendsOnThisThread(boost::asio::io_context& io) { t_gather.io = &io; }

void NetConnection::flushGatheredSends() {
    Gather& g = t_gather;
    // The flag and the list are reset before any write, because releaseHeld calls onWrite, which
    // may send again: such a send then joins a fresh list and posts a flush of its own. A
    // connection listed twice is harmless, as its second releaseHeld finds m_held cleared.
    g.flushPosted = false;
    std::vector<std::shared_ptr<NetConnection>> held;
    held.swap(g.held);
    for (const auto& connection : held) connection->releaseHeld();
}

ErrorCode errorTimedOut() { return boost::asio::error::timed_out; }
ErrorCode errorNetworkDown() { return boost::asio::error::network_down; }
ErrorCode errorAborted() { return boost::asio::error::operation_aborted; }
ErrorCode errorProtocol() { return ErrorCode(EPROTO, boost::system::system_category()); }

bool sendPacket(const bson::BSONObj& body, int64_t seq, const std::shared_ptr<NetConnection>& conn,
                uint16_t type) {
    if (!conn) return false;
    thread_local std::vector<char> scratch;
    buildPacket(body, seq, type, scratch);
    const bool ok = conn->send(scratch.data(), static_cast<int>(scratch.size()), true);
    if (scratch.capacity() > SCRATCH_KEEP) std::vector<char>().swap(scratch);
    return ok;
}

void logDroppedPacket(const PacketHeader& header, const std::string& peer, const char* reason) {
    KR_LOG(utils::LOG_ERROR, "dropped a malformed packet (type %u, seq %lld, %u bytes) from %s: %s",
           static_cast<unsigned>(header.type), static_cast<long long>(header.seq),
           static_cast<unsigned>(header.length), peer.c_str(), reason);
}

NetConnection::NetConnection(boost::asio::io_context& io, const NetTimings& timings)
    : NetConnection(io, boost::asio::make_strand(io), timings) {}

NetConnection::NetConnection(boost::asio::io_context& io, const Strand& strand, const NetTimings& timings)
    : m_io(io),
      m_strand(strand),
      m_timings(timings),
      m_socket(io),
      m_readBuffer(new char[READ_BUFFER_SIZE]),
      m_lastSend(NOT_STARTED),
      m_lastReceive(NOT_STARTED),
      m_heartbeatTimer(io),
      m_watchdogTimer(io) {}

NetConnection::~NetConnection() = default;

bool NetConnection::send(const char* data, int count, bool buffered) {
    return buffered ? appendOutput(data, count) : sendNow(data, count);
}

void NetConnection::onConnected() {
    if (auto o = owner()) o->onConnected(shared_from_this());
}

void NetConnection::onError(const ErrorCode& ec) {
    if (auto o = owner()) o->onError(ec, shared_from_this());
}

void NetConnection::onRead(const char* data, size_t count) {
    if (auto o = owner()) o->onRead(data, count, shared_from_this());
}

void NetConnection::onWrite(size_t count) {
    if (auto o = owner()) o->onWrite(count, shared_from_this());
}

void NetConnection::prepareSocket() {
    ErrorCode ignored;
    // If this fails the socket stays blocking, and writeDirect then leaves all bytes to the queue.
    m_socket.non_blocking(true, ignored);
    // Small packets leave at once instead of waiting for earlier data to be acknowledged.
    m_socket.set_option(boost::asio::ip::tcp::no_delay(true), ignored);
}

void NetConnection::onStarted() {
    const auto now = nowTicks();
    m_lastSend = now;
    m_lastReceive = now;
    // close() sets m_closed and then clears m_connected; here m_connected is set and then m_closed
    // is read. Whichever way the two interleave, either this thread sees the close or the close's
    // own store comes last, so m_connected ends false.
    m_connected.store(true);
    // A close that raced with the start wins.
    if (m_closed.load()) {
        m_connected.store(false);
        return;
    }
    // Called before the first read is started, so the owner hears of the connection before any of
    // its bytes. If the handler closes the connection, startRead returns without reading.
    onConnected();
    boost::asio::dispatch(m_strand, [self = shared_from_this()] { self->startRead(); });
}

void NetConnection::readRemoteEndpoint() {
    ErrorCode ec;
    const auto ep = m_socket.remote_endpoint(ec);
    if (ec) return;
    std::string address = ep.address().to_string(ec);
    if (ec) return;
    m_strRemoteAddress = std::move(address);
    m_nRemotePort = ep.port();
}

// This can happen when a local port has no listener and the system picks that same port as the
// source: a connect to port 40000 sent from port 40000 then succeeds against itself. An unreadable
// endpoint counts as "no".
bool NetConnection::isConnectedToItself() const {
    ErrorCode ec;
    const auto local = m_socket.local_endpoint(ec);
    if (ec) return false;
    const auto remote = m_socket.remote_endpoint(ec);
    return !ec && local == remote;
}

std::string NetConnection::getAddress() const {
    return m_strRemoteAddress + ":" + std::to_string(m_nRemotePort);
}

// One read is outstanding at a time, since handleRead starts the next only after onRead has
// returned; that is why a single buffer is enough. The handler's shared pointer keeps the buffer
// alive meanwhile.
void NetConnection::startRead() {
    if (!isConnected()) return;
    try {
        m_socket.async_read_some(
            boost::asio::buffer(m_readBuffer.get(), READ_BUFFER_SIZE),
            boost::asio::bind_executor(m_strand, [self = shared_from_this()](const ErrorCode& ec, size_t n) {
                self->handleRead(ec, n);
            }));
    } catch (...) {
        postFailure(errorNetworkDown());
    }
}

void NetConnection::handleRead(const ErrorCode& ec, size_t count) {
    assertOnStrand();
    if (ec) {
        // After a local close the cancelled read also arrives here, but m_connected is already
        // false and onFailure reports nothing.
        onFailure(ec);
        return;
    }
    m_lastReceive = nowTicks();
    if (count > 0) {
        try {
            onRead(m_readBuffer.get(), count);
        } catch (...) {
            reportReadError();
        }
    }
    startRead();
}

void NetConnection::reportReadError() const {
    KR_LOG(utils::LOG_ERROR, "error while handling bytes from %s: %s", getAddress().c_str(), utils::exceptionText());
}

bool NetConnection::appendOutput(const char* data, int count) {
    size_t direct = 0;
    {
        std::lock_guard<std::recursive_mutex> lock(m_sendMutex);
        if (!isConnected()) return false;
        if (data == nullptr || count <= 0) return true;
        const bool offStrand = !m_strand.running_in_this_thread();
        Gather& g = t_gather;
        // Holding may begin only on an idle connection, or join bytes already held. With a write
        // in flight the new bytes go out after it anyway, and holding them would gain nothing.
        if (g.scopes > 0 && g.io != nullptr && !m_writing && (m_pendingCount == 0 || m_held) && offStrand) {
            try {
                if (!appendPending(data, count)) return false;
                if (!m_held) {
                    g.held.push_back(shared_from_this());
                    m_held = true;
                    if (!g.flushPosted) {
                        boost::asio::post(*g.io, [] { flushGatheredSends(); });
                        // Set only after the post succeeded, so a post that throws does not leave
                        // later sends relying on a flush that never comes.
                        g.flushPosted = true;
                    }
                }
            } catch (...) {
                postFailure(errorNetworkDown());
                return false;
            }
            // With 60,000 bytes held, a send of 10,000 makes 70,000, past the limit of 65,536, and
            // all are written now. releaseHeld locks the send mutex again, which works because it
            // is recursive.
            if (m_pendingCount >= GATHER_LIMIT) releaseHeld();
            return true;
        }
        // Idle and off the strand: write what the socket takes now rather than waking the I/O
        // thread to do it; the rest is queued below as usual.
        if (!m_writing && m_pendingCount == 0 && offStrand) {
            const auto written = writeDirect(data, count);
            if (!written) return false;
            direct = *written;
            // If the socket takes 4,000 of 10,000 bytes, the remaining 6,000 go to the queue and
            // onWrite is told of the 4,000 below, once this lock is released.
            data += direct;
            count -= static_cast<int>(direct);
        }
        if (count > 0 && !queueOutput(data, count)) return false;
    }
    if (direct > 0) {
        m_lastSend = nowTicks();
        notifyWrite(direct);
    }
    return true;
}

void NetConnection::releaseHeld() {
    size_t direct = 0;
    {
        std::lock_guard<std::recursive_mutex> lock(m_sendMutex);
        // The bytes may have left already, through the limit or with another thread's queued send.
        if (!m_held) return;
        m_held = false;
        if (!isConnected() || m_writing || m_pendingCount == 0) return;
        const auto written = writeDirect(m_pending.get(), m_pendingCount);
        if (!written) {
            m_pendingCount = 0;
            return;
        }
        direct = *written;
        const int rest = m_pendingCount - static_cast<int>(direct);
        // The unsent tail moves to the front of the buffer: with 50,000 of 70,000 bytes taken,
        // 20,000 remain for the write pump. The ranges may overlap, hence memmove.
        if (rest > 0 && direct > 0) std::memmove(m_pending.get(), m_pending.get() + direct, static_cast<size_t>(rest));
        m_pendingCount = rest;
        if (rest > 0) {
            m_writing = true;
            boost::asio::dispatch(m_strand, [self = shared_from_this()] { self->startWrite(); });
        }
    }
    if (direct > 0) {
        m_lastSend = nowTicks();
        notifyWrite(direct);
    }
}

// Under the send mutex, with nothing queued or in flight, so these bytes go first. Nullopt when
// the write failed: the failure takes the path of a failed asynchronous write.
std::optional<size_t> NetConnection::writeDirect(const char* data, int count) {
    // A socket left blocking would stall the sender; it goes the queued way.
    if (!m_socket.non_blocking()) return size_t(0);
    ErrorCode ec;
    const size_t n = m_socket.write_some(boost::asio::buffer(data, static_cast<size_t>(count)), ec);
    // A full socket buffer is no failure: zero bytes were taken and the caller queues them all.
    if (ec == boost::asio::error::would_block || ec == boost::asio::error::try_again) return size_t(0);
    if (ec) {
        postFailure(ec);
        return std::nullopt;
    }
    return n;
}

bool NetConnection::appendPending(const char* data, int count) {
    // Summed in 64 bits, as two int counts can exceed the range of int.
    const int64_t need = int64_t(m_pendingCount) + count;
    // The cap stops a reader that does not keep up, not one message: a message larger than the
    // cap (a busy day's orders in one query reply) goes out alone, or its peer could never get it.
    if (need > MAX_PENDING && (m_pendingCount > 0 || count > int64_t(MAX_PACKET_LENGTH))) {
        // The queued bytes are given up together with the connection: 67,000,000 pending plus
        // 200,000 new exceed the cap of 67,108,864.
        m_pendingCount = 0;
        postFailure(errorAborted());
        return false;
    }
    if (need > m_pendingCapacity) {
        // A need of 200,000 bytes steps through 65,536 and 131,072 to 262,144. The old buffer is
        // replaced only after the allocation and copy, so a failed allocation leaves the queue
        // intact.
        int64_t capacity = SEND_BLOCK;
        while (capacity < need) capacity *= 2;
        std::unique_ptr<char[]> grown(new char[static_cast<size_t>(capacity)]);
        if (m_pendingCount > 0) std::memcpy(grown.get(), m_pending.get(), static_cast<size_t>(m_pendingCount));
        m_pending = std::move(grown);
        m_pendingCapacity = static_cast<int>(capacity);
    }
    std::memcpy(m_pending.get() + m_pendingCount, data, static_cast<size_t>(count));
    m_pendingCount += count;
    return true;
}

// Under the send mutex: appends to the pending bytes and starts the write pump when idle.
bool NetConnection::queueOutput(const char* data, int count) {
    // While a write is posted or in flight nothing is started here: handleWrite calls startWrite,
    // which takes everything queued in the meantime as one block.
    try {
        if (!appendPending(data, count)) return false;
        if (!m_writing) {
            // The write starts on the strand, where the read and write handlers use the socket;
            // on the strand already it starts here and now. Bytes a gathering thread held go
            // with it.
            m_writing = true;
            m_held = false;
            boost::asio::dispatch(m_strand, [self = shared_from_this()] { self->startWrite(); });
        }
        return true;
    } catch (...) {
        postFailure(errorNetworkDown());
        return false;
    }
}

void NetConnection::startWrite() {
    assertOnStrand();
    std::lock_guard<std::recursive_mutex> lock(m_sendMutex);
    if (isConnected()) {
        flushOutput();
    } else {
        m_writing = false;
    }
}

// Runs on the strand, under the send mutex.
void NetConnection::flushOutput() {
    assertOnStrand();
    if (m_pendingCount == 0) {
        m_writing = false;
        return;
    }
    // New sends fill one buffer while the other is being written. No earlier write may still be in
    // flight here, as its bytes lie in the buffer that now becomes the pending one.
    m_pending.swap(m_inflight);
    std::swap(m_pendingCapacity, m_inflightCapacity);
    const int n = m_pendingCount;
    m_pendingCount = 0;
    m_writing = true;
    boost::asio::async_write(
        m_socket, boost::asio::buffer(m_inflight.get(), static_cast<size_t>(n)),
        boost::asio::bind_executor(m_strand, [self = shared_from_this()](const ErrorCode& ec, size_t written) {
            self->handleWrite(ec, written);
        }));

    // A moving average that gives the newest write 2%: from 100,000, a write of 200,000 moves it
    // to 102,000. The first write sets it outright.
    m_averageWrite = m_averageWrite > 0 ? static_cast<int>(m_averageWrite * 0.98 + n * 0.02) : n;
    // Shrink a pending buffer that the usual write no longer needs.
    if (m_averageWrite > SEND_BLOCK && m_pendingCapacity > SHRINK_FLOOR && m_averageWrite < m_pendingCapacity / 4) {
        // The pending buffer is empty after the swap, so nothing needs copying. At an average of
        // 70,000, a capacity of 524,288 is halved, but 262,144 stays, because its quarter, 65,536,
        // is below the average.
        m_pendingCapacity /= 2;
        m_pending.reset(new char[static_cast<size_t>(m_pendingCapacity)]);
    }
}

void NetConnection::handleWrite(const ErrorCode& ec, size_t count) {
    assertOnStrand();
    if (ec) {
        onFailure(ec);
        return;
    }
    try {
        m_lastSend = nowTicks();
        // async_write completes without error only when the whole block is written, so count is
        // the block's full size.
        onWrite(count);
        startWrite();
    } catch (...) {
        KR_LOG(utils::LOG_ERROR, "error after a write to %s: %s", getAddress().c_str(), utils::exceptionText());
    }
}

bool NetConnection::sendNow(const char* data, int count) {
    std::lock_guard<std::recursive_mutex> lock(m_sendMutex);
    if (!isConnected()) return false;
    if (data == nullptr || count <= 0) return true;
    // Bytes written beside a buffered write in flight would land inside its packets: queue them
    // behind it instead.
    if (m_writing || m_pendingCount > 0) return queueOutput(data, count);
    size_t done = 0;
    const size_t total = static_cast<size_t>(count);
    ErrorCode ec;
    // The send mutex is held until the last byte is accepted, so other senders cannot slip bytes
    // in between, but they wait as long as this thread does.
    while (done < total) {
        const size_t n = m_socket.write_some(boost::asio::buffer(data + done, total - done), ec);
        if (ec == boost::asio::error::would_block || ec == boost::asio::error::try_again) {
            // Blocks until the socket can take more; an error from the wait itself falls through
            // to the failure below.
            m_socket.wait(boost::asio::ip::tcp::socket::wait_write, ec);
            if (!ec) continue;
        }
        if (ec) {
            postFailure(errorNetworkDown());
            return false;
        }
        done += n;
    }
    notifyWrite(total);
    return true;
}

void NetConnection::notifyWrite(size_t count) {
    // The bytes have already left, so an exception from the handler must not turn the send into a
    // failure.
    try {
        onWrite(count);
    } catch (...) {
        KR_LOG(utils::LOG_ERROR, "error after a write to %s: %s", getAddress().c_str(), utils::exceptionText());
    }
}

void NetConnection::close() {
    // Both flags change on the calling thread, so sends are refused at once, though the socket
    // closes only when the strand runs doClose.
    m_closed.store(true);
    m_connected.store(false);
    boost::asio::dispatch(m_strand, [self = shared_from_this()] { self->doClose(); });
}

void NetConnection::postClose() {
    // Even on the strand this runs after the current handler, and until then the connection still
    // counts as connected.
    boost::asio::post(m_strand, [self = shared_from_this()] { self->close(); });
}

void NetConnection::doClose() {
    assertOnStrand();
    ErrorCode ignored;
    {
        // Direct and unbuffered sends use the socket on other threads under this mutex. A second
        // doClose does no harm, since errors from a closed socket are ignored.
        std::lock_guard<std::recursive_mutex> lock(m_sendMutex);
        m_socket.cancel(ignored);
        m_socket.close(ignored);
        m_pendingCount = 0;
        m_writing = false;
        m_held = false;
    }
    m_heartbeatTimer.cancel();
    m_watchdogTimer.cancel();
}

void NetConnection::onFailure(const ErrorCode& ec) {
    assertOnStrand();
    // Read, write, watchdog and posted failures may all arrive; the exchange lets just the first
    // through, and none after a local close or before the start.
    if (!m_connected.exchange(false, std::memory_order_acq_rel)) return;
    doClose();
    try {
        onError(ec);
    } catch (...) {
        KR_LOG(utils::LOG_ERROR, "error while reporting the failure of %s: %s", getAddress().c_str(),
               utils::exceptionText());
    }
    if (auto o = owner()) o->removeConnection(shared_from_this());
}

void NetConnection::postFailure(const ErrorCode& ec) {
    // Posted, never run inline, because callers may hold the send mutex and onError should not run
    // under it.
    boost::asio::post(m_strand, [self = shared_from_this(), ec] { self->onFailure(ec); });
}

void NetConnection::startHeartbeat() {
    boost::asio::post(m_strand, [self = shared_from_this()] { self->onHeartbeatTimer(ErrorCode()); });
}

void NetConnection::onHeartbeatTimer(const ErrorCode& ec) {
    if (ec == boost::asio::error::operation_aborted || !isConnected()) return;
    // The system's clock counted whole seconds, so "more than 5 s idle" took 6 s: with checks every
    // 5 s an idle connection sends at every second check.
    const auto idle = m_timings.heartbeatInterval + m_timings.heartbeatInterval / 5;
    // With checks at 0, 5 and 10 s and a last send at 0, the check at 5 s is below the 6 s limit
    // and the one at 10 s sends.
    if (Clock::now() - lastSend() >= idle) {
        const HeartbeatPacket& hb = heartbeatPacket();
        send(hb.data(), static_cast<int>(hb.size()), true);
    }
    m_heartbeatTimer.expires_after(m_timings.heartbeatInterval);
    m_heartbeatTimer.async_wait(boost::asio::bind_executor(
        m_strand, [self = shared_from_this()](const ErrorCode& e) { self->onHeartbeatTimer(e); }));
}

void NetConnection::startWatchdog() {
    boost::asio::post(m_strand, [self = shared_from_this()] { self->onWatchdogTimer(ErrorCode()); });
}

void NetConnection::onWatchdogTimer(const ErrorCode& ec) {
    if (ec == boost::asio::error::operation_aborted || !isConnected()) return;
    // Checked once per timeout, so silence is noticed after one to two timeouts. With 10 s, bytes
    // received at second 1 pass the check at 10 (9 s) and fail the one at 20 (19 s).
    if (Clock::now() - lastReceive() >= m_timings.receiveTimeout) {
        onFailure(errorTimedOut());
        return;
    }
    m_watchdogTimer.expires_after(m_timings.receiveTimeout);
    m_watchdogTimer.async_wait(boost::asio::bind_executor(
        m_strand, [self = shared_from_this()](const ErrorCode& e) { self->onWatchdogTimer(e); }));
}

int NetConnection::pendingCapacity() const {
    std::lock_guard<std::recursive_mutex> lock(m_sendMutex);
    // The two buffers trade places at each flush, so the value can change without any growth or
    // shrinking.
    return m_pendingCapacity;
}

int NetConnection::pendingCount() const {
    std::lock_guard<std::recursive_mutex> lock(m_sendMutex);
    // Bytes of the write in flight are not counted; flushOutput has moved them to m_inflight.
    return m_pendingCount;
}

}  // namespace net
