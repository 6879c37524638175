#include "HubConnection.h"

#include <new>

#include "FrameArena.h"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/write.hpp>

namespace mdquoter {

namespace {

// One write takes at most this many chunks or bytes, so a subscriber that reads slowly holds
// little beside its queue.
constexpr size_t WRITE_CHUNKS = 1024;
constexpr size_t WRITE_BYTES = 1 << 20;
const char CLOSING_ZERO = '\0';

}  // namespace

void ChunkQueue::push_back(OutChunk&& chunk) {
    if (m_tail == nullptr || m_tail->end == Segment::CAPACITY) {
        auto* segment = new (FrameArena::allocate(sizeof(Segment))) Segment();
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
    FrameArena::release(segment, sizeof(Segment));
}

void ChunkQueue::clear() {
    while (!empty()) pop_front();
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
            m_queue.clear();
            m_queuedBytes = 0;
            postFailure(net::errorAborted());
            return false;
        }
        m_queue.push_back(std::move(chunk));
        m_queuedBytes += size;
        if (m_writing) return true;
        m_writing = true;
    }
    // On the strand already (a reply from a request handler) the write starts here and now.
    boost::asio::dispatch(strand(), [self = std::static_pointer_cast<HubConnection>(shared_from_this())] {
        self->startWrite();
    });
    return true;
}

int64_t HubConnection::queuedBytes() const {
    std::lock_guard<std::mutex> lock(m_queueLock);
    return m_queuedBytes;
}

void HubConnection::startWrite() {
    m_inflight.clear();
    m_buffers.clear();
    {
        std::lock_guard<std::mutex> lock(m_queueLock);
        if (!isConnected() || m_queue.empty()) {
            m_queue.clear();
            m_queuedBytes = 0;
            m_writing = false;
            return;
        }
        size_t bytes = 0;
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
    boost::asio::async_write(
        socket(), m_buffers,
        boost::asio::bind_executor(strand(), [self = std::static_pointer_cast<HubConnection>(shared_from_this())](
                                                 const net::ErrorCode& ec, size_t written) {
            self->handleWrite(ec, written);
        }));
}

void HubConnection::handleWrite(const net::ErrorCode& ec, size_t count) {
    m_inflight.clear();
    m_buffers.clear();
    if (ec) {
        {
            std::lock_guard<std::mutex> lock(m_queueLock);
            m_queue.clear();
            m_queuedBytes = 0;
            m_writing = false;
        }
        onFailure(ec);
        return;
    }
    onWrite(count);
    startWrite();
}

}  // namespace mdquoter
