// A subscriber's connection to the hub: its output is a queue of chunks that refer to bytes
// shared with other subscribers (one encoding of a quote message serves them all), written with
// gathered writes. The queue is capped like the framework's send buffer: a subscriber that lets
// it grow past the cap is closed, and nobody ever waits for its socket.
#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <vector>

#include <boost/asio/buffer.hpp>

#include "OutChunk.h"
#include "net/RPCConnection.h"

namespace mdquoter {

class HubConnection : public net::RPCConnection {
public:
    using net::RPCConnection::RPCConnection;

    // Every byte of the connection (replies, heart-beat answers, snapshots) goes through the
    // chunk queue, so they stay in order with the quotes. Callable from any thread.
    bool send(const char* data, int count, bool buffered) override;
    // Queues the chunk; false when the connection is closed or the cap is passed (the connection
    // then fails with the framework's overflow error). Callable from any thread.
    bool queue(OutChunk&& chunk);

    // Bytes queued and not yet handed to a write.
    int64_t queuedBytes() const;

private:
    void startWrite();
    void handleWrite(const net::ErrorCode& ec, size_t count);

    // Queue mutex: the queue, its byte count and whether a write is started.
    mutable std::mutex m_queueLock;
    std::deque<OutChunk> m_queue;
    int64_t m_queuedBytes = 0;
    bool m_writing = false;  // a write start is posted or a write is in flight
    // Strand: the chunks of the write in flight and their buffers.
    std::vector<OutChunk> m_inflight;
    std::vector<boost::asio::const_buffer> m_buffers;
};

}  // namespace mdquoter
