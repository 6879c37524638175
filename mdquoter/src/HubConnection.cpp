#include "HubConnection.h"

#include <algorithm>
#include <new>
#include <utility>

#include "FrameArena.h"
#include "utils/LogCenter.h"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>

namespace mdquoter {

namespace {

// One write takes at most this many chunks (three buffers each at most: the socket takes 64 a
// call) or bytes; one start writes at most this many times before it lets other work run.
constexpr size_t WRITE_CHUNKS = 21;
constexpr size_t WRITE_BYTES = 256 << 10;
constexpr int WRITES_PER_START = 64;
const char CLOSING_ZERO = '\0';

}  // namespace

void ChunkQueue::push_back(OutChunk&& chunk) {
    if (m_tail == nullptr || m_tail->end == Segment::CAPACITY) {
        void* memory = m_spare != nullptr ? m_spare : FrameArena::allocate(sizeof(Segment));
        m_spare = nullptr;
        auto* segment = new (memory) Segment();
        (m_tail ? m_tail->next : m_head) = segment;
        m_tail = segment;
    }
    new (&m_tail->items()[m_tail->end]) OutChunk(std::move(chunk));
    ++m_tail->end;
}

void ChunkQueue::pop_front() {
    Segment* segment = m_head;
    segment->items()[segment->begin].~OutChunk();
    if (++segment->begin < segment->end) return;
    // Used up, also the last one when the queue is now empty.
    m_head = segment->next;
    if (m_head == nullptr) m_tail = nullptr;
    segment->~Segment();
    if (m_spare == nullptr)
        m_spare = segment;
    else
        FrameArena::release(segment, sizeof(Segment));
}

void ChunkQueue::clear() {
    while (!empty()) pop_front();
    if (m_spare != nullptr) FrameArena::release(m_spare, sizeof(Segment));
    m_spare = nullptr;
}

void ChunkQueue::swap(ChunkQueue& other) noexcept {
    std::swap(m_head, other.m_head);
    std::swap(m_tail, other.m_tail);
}

bool HubConnection::send(const char* data, int count, bool) {
    if (!isConnected()) return false;
    if (data == nullptr || count <= 0) return true;
    return queue(OutChunk::copyOf(data, size_t(count)));
}

bool HubConnection::queue(OutChunk&& chunk) {
    {
        std::lock_guard<std::mutex> lock(m_queueLock);
        if (!isConnected()) return false;
        const int64_t size = int64_t(chunk.size());
        if (m_queuedBytes + size > MAX_PENDING) {
            dropQueued();
            postFailure(net::errorAborted());
            return false;
        }
        m_queue.push_back(std::move(chunk));
        m_queuedBytes += size;
        if (m_writing) return true;
        m_writing = true;
    }
    if (strand().running_in_this_thread()) {
        // A reply from a request handler: written when the requests read with it are handled.
        if (m_handlingRequests)
            m_writeDeferred = true;
        else
            startWrite();
        return true;
    }
    auto self = std::static_pointer_cast<HubConnection>(shared_from_this());
    if (m_starter)
        m_starter->request(std::move(self));
    else
        boost::asio::dispatch(strand(), [self = std::move(self)] { self->startWrite(); });
    return true;
}

void WriteStarter::request(std::shared_ptr<HubConnection> conn) {
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_pending.push_back(std::move(conn));
        if (m_posted) return;
        m_posted = true;
    }
    boost::asio::post(m_io, [self = shared_from_this()] { self->run(); });
}

void WriteStarter::run() {
    std::vector<std::shared_ptr<HubConnection>> pending;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        pending.swap(m_pending);
        m_posted = false;
    }
    // On the hub's thread each strand is free, so each write starts right here.
    for (auto& conn : pending) {
        HubConnection* c = conn.get();
        boost::asio::dispatch(c->strand(), [conn = std::move(conn)] { conn->startWrite(); });
    }
}

void HubConnection::onRead(const char* data, size_t count) {
    if (m_slicePosted) {
        // Behind bytes still waiting: in order after them. A peer that sends faster than it is
        // served is handled whole, as without slices, so what waits here stays bounded.
        m_unhandled.append(data, count);
        if (m_unhandled.size() - m_unhandledAt <= UNHANDLED_LIMIT) return;
        handleRequests(m_unhandled.data() + m_unhandledAt, m_unhandled.size() - m_unhandledAt);
        m_unhandledAt = m_unhandled.size();  // the posted slice finds nothing left
        return;
    }
    const size_t now = std::min(count, READ_SLICE);
    handleRequests(data, now);
    if (now == count) return;
    m_unhandled.assign(data + now, count - now);
    m_unhandledAt = 0;
    m_slicePosted = true;
    boost::asio::post(strand(), [self = std::static_pointer_cast<HubConnection>(shared_from_this())] {
        self->readUnhandled();
    });
}

void HubConnection::readUnhandled() {
    // A failed connection's requests are not handled: the book has already let it go.
    if (!isConnected()) {
        std::string().swap(m_unhandled);
        m_unhandledAt = 0;
        m_slicePosted = false;
        return;
    }
    const size_t now = std::min(m_unhandled.size() - m_unhandledAt, READ_SLICE);
    try {
        if (now > 0) handleRequests(m_unhandled.data() + m_unhandledAt, now);
    } catch (...) {
        // As the read it came from would have: logged, and the connection goes on.
        reportReadError();
    }
    m_unhandledAt += now;
    if (m_unhandledAt == m_unhandled.size()) {
        std::string().swap(m_unhandled);
        m_unhandledAt = 0;
        m_slicePosted = false;
        return;
    }
    boost::asio::post(strand(), [self = std::static_pointer_cast<HubConnection>(shared_from_this())] {
        self->readUnhandled();
    });
}

void HubConnection::handleRequests(const char* data, size_t count) {
    struct Flush {
        HubConnection& c;
        ~Flush() {
            c.m_handlingRequests = false;
            if (!c.m_writeDeferred) return;
            c.m_writeDeferred = false;
            c.startWrite();
        }
    };
    m_handlingRequests = true;
    Flush flush{*this};
    net::RPCConnection::onRead(data, count);
}

int64_t HubConnection::queuedBytes() const {
    std::lock_guard<std::mutex> lock(m_queueLock);
    return m_queuedBytes;
}

void HubConnection::startWrite() {
    for (int round = 0; round < WRITES_PER_START; ++round) {
        m_inflight.clear();
        m_buffers.clear();
        size_t bytes = 0;
        {
            std::lock_guard<std::mutex> lock(m_queueLock);
            if (!isConnected() || m_queue.empty()) {
                dropQueued();
                m_writing = false;
                return;
            }
            while (!m_queue.empty() && m_inflight.size() < WRITE_CHUNKS && bytes < WRITE_BYTES) {
                bytes += m_queue.front().size();
                m_inflight.push_back(std::move(m_queue.front()));
                m_queue.pop_front();
            }
            m_queuedBytes -= int64_t(bytes);
        }
        for (const OutChunk& c : m_inflight) {
            if (c.headSize > 0) m_buffers.emplace_back(c.head.data(), c.headSize);
            if (c.sharedSize > 0) m_buffers.emplace_back(c.shared, c.sharedSize);
            if (c.closeDocument) m_buffers.emplace_back(&CLOSING_ZERO, 1);
        }
        // The socket is non-blocking: it takes what fits now.
        net::ErrorCode ec;
        size_t written = socket().write_some(m_buffers, ec);
        if (ec == boost::asio::error::would_block || ec == boost::asio::error::try_again) {
            ec = net::ErrorCode();
            written = 0;
        }
        if (ec) {
            fail(ec);
            return;
        }
        if (written == bytes) {
            onWrite(written);
            continue;
        }
        // The rest when the socket takes it.
        size_t skip = written, first = 0;
        while (skip > 0 && skip >= m_buffers[first].size()) skip -= m_buffers[first++].size();
        if (skip > 0) m_buffers[first] += skip;
        m_buffers.erase(m_buffers.begin(), m_buffers.begin() + std::ptrdiff_t(first));
        boost::asio::async_write(
            socket(), m_buffers,
            boost::asio::bind_executor(strand(), [self = std::static_pointer_cast<HubConnection>(shared_from_this()),
                                                  written](const net::ErrorCode& e, size_t rest) {
                self->handleWrite(e, written + rest);
            }));
        return;
    }
    // Other connections' work first; this one goes on after it.
    boost::asio::post(strand(), [self = std::static_pointer_cast<HubConnection>(shared_from_this())] {
        self->startWrite();
    });
}

void HubConnection::handleWrite(const net::ErrorCode& ec, size_t count) {
    m_inflight.clear();
    m_buffers.clear();
    if (ec) {
        fail(ec);
        return;
    }
    onWrite(count);
    startWrite();
}

void HubConnection::fail(const net::ErrorCode& ec) {
    m_inflight.clear();
    m_buffers.clear();
    {
        std::lock_guard<std::mutex> lock(m_queueLock);
        dropQueued();
        m_writing = false;
    }
    onFailure(ec);
}

void HubConnection::dropQueued() {
    m_queuedBytes = 0;
    if (m_queue.empty()) return;
    auto dropped = std::make_shared<ChunkQueue>();
    dropped->swap(m_queue);
    FrameArena::dispose([dropped] { dropped->clear(); });
}

}  // namespace mdquoter
