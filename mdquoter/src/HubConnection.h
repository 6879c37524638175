// Public header of mdquoter_core.
// A subscriber's connection to the hub: its output is a queue of chunks that refer to bytes
// shared with other subscribers (one encoding of a quote message serves them all), written with
// gathered writes. The queue is capped like the framework's send buffer: a subscriber that lets
// it grow past the cap is closed, and nobody ever waits for its socket.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>

#include "OutChunk.h"
#include "net/RPCConnection.h"

namespace mdquoter {

// A queue of chunks in segments taken from the frame arena: a subscriber that stops reading
// fills segments, not page after page of the heap. A used-up segment is kept as a spare for the
// next: a subscriber that keeps up then takes nothing from the arena at each catch-up, whose
// segments would lie between a slow queue's frames and keep their blocks (several times the
// slow queue's cap) from going back. clear() lets the spare go too.
class ChunkQueue {
public:
    ChunkQueue() = default;
    ~ChunkQueue() { clear(); }
    ChunkQueue(const ChunkQueue&) = delete;
    ChunkQueue& operator=(const ChunkQueue&) = delete;

    bool empty() const { return m_head == nullptr; }
    void push_back(OutChunk&& chunk);
    OutChunk& front() { return m_head->items()[m_head->begin]; }
    void pop_front();
    void clear();
    void swap(ChunkQueue& other) noexcept;

private:
    struct Segment {
        static constexpr uint32_t CAPACITY = 32;
        Segment* next = nullptr;
        uint32_t begin = 0, end = 0;
        alignas(OutChunk) char storage[CAPACITY * sizeof(OutChunk)];
        OutChunk* items() { return reinterpret_cast<OutChunk*>(storage); }
    };
    Segment* m_head = nullptr;
    Segment* m_tail = nullptr;
    void* m_spare = nullptr;  // a used-up segment's memory, for the next push
};

class HubConnection;

// Starts the writes of the connections that got output, in one hand-over to the hub's thread for
// all those that got it meanwhile (a tick reaches several subscribers: one wake-up, not one each).
class WriteStarter : public std::enable_shared_from_this<WriteStarter> {
public:
    explicit WriteStarter(boost::asio::io_context& io) : m_io(io) {}
    // Any thread.
    void request(std::shared_ptr<HubConnection> conn);

private:
    void run();

    boost::asio::io_context& m_io;
    std::mutex m_lock;  // the two below
    std::vector<std::shared_ptr<HubConnection>> m_pending;
    bool m_posted = false;
};

class HubConnection : public net::RPCConnection {
public:
    using net::RPCConnection::RPCConnection;

    // Set by the hub before the connection starts; without one each connection posts its own.
    void setWriteStarter(const std::shared_ptr<WriteStarter>& starter) { m_starter = starter; }

    // Every byte of the connection (replies, heart-beat answers, snapshots) goes through the
    // chunk queue, so they stay in order with the quotes. Callable from any thread.
    bool send(const char* data, int count, bool buffered) override;
    // Queues the chunk; false when the connection is closed or the cap is passed (the connection
    // then fails with the framework's overflow error). Callable from any thread.
    bool queue(OutChunk&& chunk);

    // Bytes queued and not yet handed to a write.
    int64_t queuedBytes() const;

    // On the strand: a read of many requests (a subscriber asking for thousands of instruments at
    // once) is handled a slice at a time, each slice after the work already waiting on the hub's
    // thread, so the other subscribers' writes never wait for the whole read.
    void onRead(const char* data, size_t count) override;
    static constexpr size_t READ_SLICE = 4096;
    static constexpr size_t UNHANDLED_LIMIT = 1 << 20;

private:
    friend class WriteStarter;
    // On the strand: writes what is queued while the socket takes it at once, and leaves the rest
    // to an asynchronous write.
    void startWrite();
    void handleWrite(const net::ErrorCode& ec, size_t count);
    void fail(const net::ErrorCode& ec);
    // Under the queue mutex: empties the queue, letting go of its chunks on the frame arena's
    // housekeeping thread (at the cap it holds some hundred thousand frames).
    void dropQueued();

    std::shared_ptr<WriteStarter> m_starter;  // fixed before the connection starts

    // Strand: the received bytes not yet handled, and whether the next slice is posted.
    void readUnhandled();
    // Strand: handles requests; the replies they queue are written once after them, not with a
    // send call each (a burst of subscriptions answers thousands of snapshots).
    void handleRequests(const char* data, size_t count);
    bool m_handlingRequests = false;
    bool m_writeDeferred = false;  // a write start waits for handleRequests to end
    std::string m_unhandled;
    size_t m_unhandledAt = 0;
    bool m_slicePosted = false;

    // Queue mutex: the queue, its byte count and whether a write is started.
    mutable std::mutex m_queueLock;
    ChunkQueue m_queue;
    int64_t m_queuedBytes = 0;
    bool m_writing = false;  // a write start is posted or a write is in flight
    // Strand: the chunks of the write in flight and their buffers.
    std::vector<OutChunk> m_inflight;
    std::vector<boost::asio::const_buffer> m_buffers;
};

}  // namespace mdquoter
